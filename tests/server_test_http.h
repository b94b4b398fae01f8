// Small HTTP helpers for the server tests: one request through libcurl, one raw
// exchange over a plain socket (for malformed requests libcurl would not send), and
// running shell commands with a private git environment.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "oakhoard/v1/oakhoard.pb.h"
#include "server_fixture.h"

namespace oakhoard::testing {

struct HttpReply {
  long status = 0;  // 0: no reply
  std::string error;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool chunked = false;  // send the body with Transfer-Encoding: chunked
  std::string caFile;
};

HttpReply httpRequest(const HttpRequest& request);

// A Connect unary call with the proto codec; fills `response` on status 200.
HttpReply callProto(const TestServer& server, const std::string& method, const google::protobuf::Message& request,
                    google::protobuf::Message* response);

// Sends `raw` bytes to 127.0.0.1:port, half-closes, and gives back what came back
// within a few seconds.
std::string rawExchange(int port, const std::string& raw);

// A shell command run with HOME set to `home`, no system git configuration, no prompts.
CommandResult gitShell(const std::string& home, const std::string& command);

}  // namespace oakhoard::testing
