// quorvel-deploy: deploys a folder to the service and manages its artifacts
// through the API. `quorvel-deploy DIR` is `quorvel-deploy deploy DIR`.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/json/object.hpp>

#include "cli/commands.h"
#include "cli/curl_library.h"
#include "cli/session.h"
#include "cli/terminal.h"

namespace {

// Has to agree with the subcommands registered in main. A name registered there but absent here
// would be taken for a folder, since "deploy" is put in front of any first argument not found in
// this list.
constexpr const char* kSubcommands[] = {"login",    "logout", "whoami", "list", "versions",
                                        "rollback", "delete", "deploy", "alias"};

// Compares the whole argument, case included. A folder that is itself called "list" is therefore
// reached with `deploy list` or `./list`, as the bare word selects the subcommand.
bool isSubcommand(const std::string& arg) {
  for (const char* s : kSubcommands)
    if (arg == s) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Without a subcommand the arguments are a deploy's.
  if (!args.empty() && !isSubcommand(args[0]) && args[0] != "-h" && args[0] != "--help")
    args.insert(args.begin(), "deploy");

  cli::Context ctx;
  CLI::App app{"Deploys a folder of static files to the service as an artifact, and manages artifacts."};
  app.name("quorvel-deploy");
  // An empty argument list gets no "deploy" inserted above, so this requirement is what turns a
  // bare call into a usage error.
  app.require_subcommand(1);

  // CLI11 keeps references to the variables bound here and below and fills them during parse, so
  // they must stay in scope until then. An optional stays empty when its argument is not given,
  // which the command can tell apart from an empty text.
  std::string loginURL;
  std::optional<std::string> username;
  auto* login = app.add_subcommand("login", "Sign in and keep a token in the credentials file");
  login->add_option("--url", loginURL, "the service's URL, e.g. https://example.org")->required();
  login->add_option("--username", username, "the user name (asked for when not given)");

  auto* logout = app.add_subcommand("logout", "Revoke the token and remove the credentials file");
  auto* whoami = app.add_subcommand("whoami", "Show the signed-in user");
  whoami->add_flag("--json", ctx.Json, "print the service's answer as JSON");

  auto* list = app.add_subcommand("list", "List your artifacts");
  list->add_flag("--json", ctx.Json, "print the service's answer as JSON");

  // One variable serves every subcommand that takes an ID, and ctx.Json likewise serves each
  // --json flag. They cannot collide, because only one top-level subcommand is accepted per run.
  std::string id;
  auto* versions = app.add_subcommand("versions", "List an artifact's versions");
  versions->add_option("ID", id, "the artifact")->required();
  versions->add_flag("--json", ctx.Json, "print the service's answer as JSON");

  std::optional<std::int64_t> version;
  auto* rollback = app.add_subcommand("rollback", "Make an earlier version current (by default the one before)");
  rollback->add_option("ID", id, "the artifact")->required();
  // Without N the optional stays empty and the default of the help text applies. Zero and negative
  // numbers are refused during parsing, before any request is made.
  rollback->add_option("N", version, "the version to restore")->check(CLI::PositiveNumber);
  rollback->add_flag("--json", ctx.Json, "print one JSON object: the service's answer and the URL");

  auto* del = app.add_subcommand("delete", "Delete an artifact with all its versions");
  del->add_option("ID", id, "the artifact")->required();

  cli::DeployOptions deployOptions;
  auto* deploy = app.add_subcommand("deploy", "Deploy a folder (the default subcommand)");
  deploy->add_option("DIR", deployOptions.Dir, "the folder to deploy")->required();
  deploy->add_option("--name", deployOptions.Name, "the artifact's name (default: the folder's name)");
  deploy->add_option("--artifact", deployOptions.Artifact,
                     "the artifact to replace (default: the one the folder was last deployed to)");
  deploy->add_flag("--json", ctx.Json, "print one JSON object: the service's answer and the URL");
  deploy->add_flag("--site", deployOptions.Site, "serve the artifact as a site (rules files, index pages)");
  deploy->add_flag("--spa", deployOptions.Spa, "as --site, and answer the index page for unknown pages");
  // The option is kept in a variable because --preview and --alias-expires-in-days both refer to
  // it: either of them without --alias is a usage error.
  auto* aliasOption = deploy->add_option("--alias", deployOptions.Alias,
                                         "point this alias at the new version (a branch name is folded into one)");
  deploy->add_flag("--preview", deployOptions.Preview, "keep the current version: only the alias shows the new one")
      ->needs(aliasOption);
  // Both ends of the range are allowed: 1 and 3650 pass, 0 and 3651 do not.
  deploy->add_option("--alias-expires-in-days", deployOptions.AliasExpiresInDays, "the alias expires after D days")
      ->check(CLI::Range(1, 3650))
      ->needs(aliasOption);

  std::string aliasName;
  // A plain number suffices, as N is required for `alias set`; the expiry may be left out and so
  // is optional.
  std::int64_t aliasVersion = 0;
  std::optional<std::int64_t> aliasExpires;
  auto* alias = app.add_subcommand("alias", "List, set and remove an artifact's aliases");
  // `alias` does nothing by itself and needs exactly one of list, set or rm. The dispatch below
  // therefore tests those three and not `alias`.
  alias->require_subcommand(1);
  auto* aliasList = alias->add_subcommand("list", "List an artifact's aliases");
  aliasList->add_option("ID", id, "the artifact")->required();
  aliasList->add_flag("--json", ctx.Json, "print the service's answer as JSON");
  auto* aliasSet = alias->add_subcommand("set", "Point an alias at a version, creating it when there is none");
  aliasSet->add_option("ID", id, "the artifact")->required();
  aliasSet->add_option("NAME", aliasName, "the alias (a branch name is folded into one)")->required();
  aliasSet->add_option("N", aliasVersion, "the version")->required()->check(CLI::PositiveNumber);
  aliasSet->add_option("--expires-in-days", aliasExpires, "the alias expires after D days")->check(CLI::Range(1, 3650));
  aliasSet->add_flag("--json", ctx.Json, "print the service's answer as JSON");
  auto* aliasRm = alias->add_subcommand("rm", "Remove an alias");
  aliasRm->add_option("ID", id, "the artifact")->required();
  aliasRm->add_option("NAME", aliasName, "the alias (folded as for set)")->required();
  aliasRm->add_flag("--json", ctx.Json, "print the service's answer as JSON");

  try {
    // CLI11's parse of a vector takes arguments from the back, so they are handed over last first:
    // {"deploy", "site", "--json"} becomes {"--json", "site", "deploy"}. `args` keeps its order
    // and is still needed if parsing fails.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    // CallForHelp is itself a ParseError, so it has to be caught first; otherwise asking for help
    // would end with the usage status. exit prints the help and returns 0.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Prints the message; the status it returns is dropped in favour of kExitUsage for every parse
    // error. The raw arguments are searched for --json because ctx.Json may not have been filled
    // when parse threw.
    app.exit(e);
    // Asked for JSON, a script reads standard output: the failure goes there too.
    if (std::find(args.begin(), args.end(), "--json") != args.end())
      cli::printJSON(boost::json::object{{"error", e.what()}, {"exit", cli::kExitUsage}});
    return cli::kExitUsage;
  }

  // Every subcommand talks to the service: libcurl opens while it does its first work.
  cli::preloadCurl();
  // Reached only once the command line has parsed, so help and usage errors return without reading
  // the environment.
  ctx.Env = cli::Environment::fromProcess();
  cli::Outcome outcome;
  // A subcommand converts to true when it was given on the command line. The requirements above
  // guarantee that one branch is taken, so `outcome` always comes from a command.
  if (*login) outcome = cli::login(ctx, loginURL, username);
  else if (*logout) outcome = cli::logout(ctx);
  else if (*whoami) outcome = cli::whoami(ctx);
  else if (*list) outcome = cli::listArtifacts(ctx);
  else if (*versions) outcome = cli::listVersions(ctx, id);
  else if (*rollback) outcome = cli::rollback(ctx, id, version);
  else if (*del) outcome = cli::deleteArtifact(ctx, id);
  else if (*deploy) outcome = cli::deploy(ctx, deployOptions);
  else if (*aliasList) outcome = cli::listAliases(ctx, id);
  else if (*aliasSet) outcome = cli::setAlias(ctx, id, aliasName, aliasVersion, aliasExpires);
  else if (*aliasRm) outcome = cli::removeAlias(ctx, id, aliasName);
  // Stands before the check of the outcome, so that success and failure both pass through it after
  // the commands are done with libcurl.
  cli::releaseCurl();
  if (!outcome) {
    // The message may be the service's own text.
    std::fprintf(stderr, "quorvel-deploy: %s\n", cli::printable(outcome.error().Message).c_str());
    // With --json standard output holds one object whatever happens.
    if (ctx.Json)
      cli::printJSON(boost::json::object{{"error", outcome.error().Message}, {"exit", outcome.error().Status}});
    // The same number as "exit" in the JSON object, so a script can rely on either.
    return outcome.error().Status;
  }
  return 0;
}
