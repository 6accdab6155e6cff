// What the subcommands share: the service and token they act on, and
// requests whose refusals become the command's failures.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "cli/api.h"
#include "cli/commands.h"

namespace cli {

struct Connection {
  Target target;
  std::unique_ptr<Api> api;
};

// The service and token from the environment over the credentials file.
std::expected<Connection, Failure> connect(const Context& ctx);

// One request whose 2xx answer is a JSON object; anything else fails with
// the service's message (status 1), or the network's after the retries.
std::expected<boost::json::value, Failure> callJSON(Api& api, std::string_view method, std::string_view path,
                                                    std::string_view body = {});

// A JSON value as one line with its line feed, every control character
// in it escaped.
std::string jsonLine(const boost::json::value& v);
// Prints it on standard output.
void printJSON(const boost::json::value& v);

// Columns padded to their widest cell, the service's texts made printable.
void printTable(std::vector<std::vector<std::string>> rows);

// Members of an object, or defaults.
std::string stringOf(const boost::json::value& v, std::string_view key);
std::int64_t intOf(const boost::json::value& v, std::string_view key);

}  // namespace cli
