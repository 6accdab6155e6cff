#!/usr/bin/env python3
"""Runs the CI kit's jobs the way their runners do, for the end-to-end tests.

  ci_runner.py github ACTION_YML WORKDIR [NAME=VALUE ...]     the inputs
  ci_runner.py gitlab TEMPLATE_YML JOB WORKDIR [NAME=VALUE ...]  CI variables
  ci_runner.py yaml FILE                                       the file as JSON

github: each step of a composite action runs as `bash --noprofile --norc -eo
pipefail` in WORKDIR, with the step's env (its `${{ inputs.* }}` replaced,
inputs without a value taking their defaults), GITHUB_OUTPUT and
GITHUB_STEP_SUMMARY files and GITHUB_ACTION_PATH; the action's outputs are
evaluated from the steps' outputs. gitlab: the template's and the job's
variables (expanded against the CI variables, as GitLab does) and the
job's before_script and script lines in one `bash -eo pipefail`; the job's
dotenv report is read and its environment's name and url expanded with it.
The steps' standard output goes to standard error. Prints one JSON object: {"status", "outputs", "summary"} or {"status",
"dotenv", "environment"}. An expression this runner does not know fails it,
so the kit stays within what is run here.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

import yaml

EXPRESSION = re.compile(r"\$\{\{\s*(.*?)\s*\}\}")


def evaluate(text, context):
    """`${{ a.b.c }}` member paths only. An unknown context or input fails;
    a missing member below them is empty (a step's output it did not set)."""

    def one(m):
        path = m.group(1)
        parts = path.split(".")
        if not re.fullmatch(r"[\w.-]+", path) or parts[0] not in context or \
                (parts[0] == "inputs" and (len(parts) != 2 or parts[1] not in context["inputs"])):
            raise SystemExit(f"unknown expression: ${{{{ {path} }}}}")
        value = context
        for part in parts:
            value = value.get(part, "") if isinstance(value, dict) else ""
        return str(value)

    return EXPRESSION.sub(one, text)


def read_outputs(path):
    """GITHUB_OUTPUT: NAME=VALUE lines and NAME<<DELIMITER blocks."""
    out = {}
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if "<<" in line and ("=" not in line or line.index("<<") < line.index("=")):
            name, delimiter = line.split("<<", 1)
            block = []
            while lines[i] != delimiter:
                block.append(lines[i])
                i += 1
            i += 1
            out[name] = "\n".join(block)
        elif "=" in line:
            name, value = line.split("=", 1)
            out[name] = value
    return out


def github(action_path, workdir, given):
    action = yaml.safe_load(open(action_path, encoding="utf-8"))
    assert action["runs"]["using"] == "composite", "a composite action"
    inputs = {}
    for name, declared in action.get("inputs", {}).items():
        inputs[name] = given.pop(name, declared.get("default", ""))
    if given:
        raise SystemExit(f"inputs the action does not declare: {sorted(given)}")
    steps = {}
    work = tempfile.mkdtemp()
    summary = os.path.join(work, "summary")
    open(summary, "w").close()
    status = 0
    for n, step in enumerate(action["runs"]["steps"]):
        assert step.get("shell") == "bash", "steps run in bash"
        context = {"inputs": inputs, "steps": steps,
                   "github": {"action_path": os.path.dirname(os.path.abspath(action_path))}}
        output = os.path.join(work, f"output{n}")
        open(output, "w").close()
        env = dict(os.environ)
        env.update({k: evaluate(str(v), context) for k, v in step.get("env", {}).items()})
        env.update(GITHUB_OUTPUT=output, GITHUB_STEP_SUMMARY=summary,
                   GITHUB_ACTION_PATH=context["github"]["action_path"])
        script = os.path.join(work, f"step{n}.sh")
        with open(script, "w", encoding="utf-8") as f:
            f.write(evaluate(step["run"], context))
        status = subprocess.run(["bash", "--noprofile", "--norc", "-eo", "pipefail", script],
                                cwd=workdir, env=env, stdout=sys.stderr).returncode
        steps[step.get("id", f"step{n}")] = {"outputs": read_outputs(output)}
        if status != 0:
            break
    context = {"inputs": inputs, "steps": steps}
    outputs = {name: evaluate(declared["value"], context) for name, declared in action.get("outputs", {}).items()}
    return {"status": status, "outputs": outputs, "summary": open(summary, encoding="utf-8").read()}


VARIABLE = re.compile(r"\$(?:\{(\w+)\}|(\w+))")


def expand(text, variables):
    """GitLab's expansion of $NAME and ${NAME} in variables and environments."""
    return VARIABLE.sub(lambda m: variables.get(m.group(1) or m.group(2), ""), str(text))


def gitlab(template_path, job_name, workdir, given):
    template = yaml.safe_load(open(template_path, encoding="utf-8"))
    job = template[job_name]
    variables = dict(given)
    for scope in (template.get("variables", {}), job.get("variables", {})):
        for name, value in scope.items():
            if name not in given:
                variables[name] = expand(value, variables)
    env = dict(os.environ)
    env.update(variables)
    lines = list(job.get("before_script", [])) + list(job["script"])
    status = subprocess.run(["bash", "--noprofile", "--norc", "-eo", "pipefail", "-c", "\n".join(lines)],
                            cwd=workdir, env=env, stdout=sys.stderr).returncode
    dotenv = {}
    report = job.get("artifacts", {}).get("reports", {}).get("dotenv")
    if report and os.path.exists(os.path.join(workdir, report)):
        for line in open(os.path.join(workdir, report), encoding="utf-8").read().splitlines():
            if line:
                name, value = line.split("=", 1)
                dotenv[name] = value
    environment = {k: expand(v, {**variables, **dotenv}) if isinstance(v, str) else v
                   for k, v in job.get("environment", {}).items()}
    return {"status": status, "dotenv": dotenv, "environment": environment}


def pairs(args):
    return dict(a.split("=", 1) for a in args)


def main():
    kind = sys.argv[1]
    if kind == "yaml":  # the file as JSON, for a test to look into
        result = yaml.safe_load(open(sys.argv[2], encoding="utf-8"))
    elif kind == "github":
        result = github(sys.argv[2], sys.argv[3], pairs(sys.argv[4:]))
    else:
        result = gitlab(sys.argv[2], sys.argv[3], sys.argv[4], pairs(sys.argv[5:]))
    print(json.dumps(result))


if __name__ == "__main__":
    main()
