/*
 * Serves one protobuf service over Connect unary calls on an httplib server. mount routes every
 * POST under the service name to handle. handle picks the procedure from the last path segment,
 * checks the Content-Type, protocol version and timeout headers, and reads the body up to a limit.
 * It then decodes the body as binary protobuf or JSON, calls the procedure and encodes the reply
 * with the same codec. Errors go out as a JSON code and message through writeConnectError.
 */
#include "connect.h"

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>
#include <fmt/format.h>
#include <zlib.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>

namespace oakhoard::server {
namespace {

enum class Codec { proto, json };

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// The codec named by a Content-Type, or nothing for a type this service does not speak.
std::optional<Codec> codecOf(const std::string& contentType) {
  // Only the type is lowercased before comparing; the parameters must match in full once trimmed.
  // So "Application/JSON; charset=UTF-8" is taken as JSON, while a proto type with any parameter
  // is refused.
  std::string type = lower(contentType);
  std::string params;
  if (std::size_t semi = type.find(';'); semi != std::string::npos) {
    params = trim(std::string_view(type).substr(semi + 1));
    type = type.substr(0, semi);
  }
  type = trim(type);
  if (type == "application/proto" && params.empty()) return Codec::proto;
  if (type == "application/json" && (params.empty() || params == "charset=utf-8")) return Codec::json;
  return std::nullopt;
}

// Whether an Accept-Encoding header lists gzip (with a non-zero weight).
bool acceptsGzip(const std::string& header) {
  // Because the loop test allows start == size, the last item is still checked. For "br,
  // gzip;q=0", strtod reads 0 and the answer is false. A gzip item with no weight counts as
  // accepted, and only the first gzip item decides.
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t end = header.find(',', start);
    if (end == std::string::npos) end = header.size();
    std::string item = lower(trim(std::string_view(header).substr(start, end - start)));
    std::string name = trim(item.substr(0, item.find(';')));
    if (name == "gzip") {
      std::size_t q = item.find("q=");
      if (q == std::string::npos) return true;
      return std::strtod(item.c_str() + q + 2, nullptr) > 0;
    }
    start = end + 1;
  }
  return false;
}

std::optional<std::string> gzipCompress(const std::string& data) {
  z_stream z{};
  // Window bits 15 + 16 make zlib write a gzip header and trailer instead of a zlib wrapper.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // The buffer is sized from deflateBound plus some room so that one Z_FINISH call can finish. Any
  // result other than Z_STREAM_END gives nothing back.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// Connect-Timeout-Ms: 1 to 10 ASCII digits.
bool validTimeout(const std::string& value) {
  // Ten digits at most keeps the value within what stoll reads. Signs, spaces and an empty value
  // are refused.
  if (value.empty() || value.size() > 10) return false;
  for (char c : value)
    if (c < '0' || c > '9') return false;
  return true;
}

constexpr std::size_t kCompressMinBytes = 1024;

}  // namespace


void writeConnectError(httplib::Response& res, connectCode code, const std::string& message) {
  // The replace handler puts U+FFFD in place of invalid UTF-8 in the message instead of throwing.
  nlohmann::json body = {{"code", connectCodeName(code)}, {"message", message}};
  res.status = connectHTTPStatus(code);
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void ConnectService::mount(httplib::Server& server) const {
  // Dots are escaped so that they match only a literal dot. Any single segment after the name
  // matches, so unknown procedures still reach handle and get its 404.
  std::string pattern = "/" + std::regex_replace(name_, std::regex(R"(\.)"), R"(\.)") + "/[^/]*";
  server.Post(pattern, [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) { handle(req, res, reader); });
}

void ConnectService::handle(const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) const {
  auto start = std::chrono::steady_clock::now();
  std::string_view path = req.path;
  std::string_view method = path.substr(path.rfind('/') + 1);
  auto procedure = procedures_.find(method);
  if (procedure == procedures_.end()) {
    // The body is not read, so the connection cannot be reused.
    res.set_header("Connection", "close");
    writeConnectError(res, connectCode::unimplemented, fmt::format("unknown procedure {}", path));
    // Keeps the Connect error body, but replaces the status that writeConnectError set with 404.
    res.status = 404;
    return;
  }
  std::optional<Codec> codec = codecOf(req.get_header_value("Content-Type"));
  if (!codec) {
    res.set_header("Connection", "close");
    res.set_header("Accept-Post", "application/json, application/proto");
    // Answers with a bare 415 and no body; Accept-Post lists the types that are taken.
    res.status = 415;
    return;
  }
  // A missing version header is accepted.
  if (req.has_header("Connect-Protocol-Version") && req.get_header_value("Connect-Protocol-Version") != "1") {
    res.set_header("Connection", "close");
    writeConnectError(res, connectCode::invalidArgument, "connect-protocol-version must be \"1\"");
    return;
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (req.has_header("Connect-Timeout-Ms")) {
    std::string value = req.get_header_value("Connect-Timeout-Ms");
    if (!validTimeout(value)) {
      res.set_header("Connection", "close");
      writeConnectError(res, connectCode::invalidArgument, "invalid connect-timeout-ms");
      return;
    }
    // A header of 1500 gives a deadline of start plus 1.5 s.
    deadline = start + std::chrono::milliseconds(std::stoll(value));
  }

  std::string body;
  bool tooLarge = false;
  // The limit is checked before appending, so body never grows past kMaxRequestBytes. Returning
  // false stops the read.
  bool ok = reader([&](const char* data, std::size_t size) {
    if (body.size() + size > kMaxRequestBytes) {
      tooLarge = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  if (!ok) {
    // Whatever is left of the body still sits on the connection.
    res.set_header("Connection", "close");
    if (tooLarge) {
      writeConnectError(res, connectCode::resourceExhausted,
                        fmt::format("request message larger than {} bytes", kMaxRequestBytes));
    } else if (res.status == 415) {
      res.set_header("Accept-Encoding", "gzip");
      writeConnectError(res, connectCode::unimplemented, "unsupported content encoding");
    } else {
      writeConnectError(res, connectCode::invalidArgument, "could not read the request body");
    }
    return;
  }

  std::unique_ptr<google::protobuf::Message> request = procedure->second.newRequest();
  if (*codec == Codec::proto) {
    if (!request->ParseFromString(body)) {
      writeConnectError(res, connectCode::invalidArgument,
                        fmt::format("unmarshal into {}: malformed message", request->GetTypeName()));
      return;
    }
  } else if (!body.empty()) {
    google::protobuf::util::JsonParseOptions options;
    options.ignore_unknown_fields = true;
    auto status = google::protobuf::util::JsonStringToMessage(body, request.get(), options);
    if (!status.ok()) {
      writeConnectError(res, connectCode::invalidArgument,
                        fmt::format("unmarshal into {}: {}", request->GetTypeName(),
                                    std::string(status.message())));
      return;
    }
  }

  auto reply = procedure->second.call(*request);
  if (!reply) {
    writeConnectError(res, reply.error().code, reply.error().message);
    return;
  }
  // The deadline is checked only after the call has returned. A late call still runs to the end,
  // and its reply is replaced by a deadlineExceeded error.
  if (deadline && std::chrono::steady_clock::now() > *deadline) {
    writeConnectError(res, connectCode::deadlineExceeded, "the call's deadline passed");
    return;
  }

  std::string out;
  if (*codec == Codec::proto) {
    if (!(*reply)->SerializeToString(&out)) {
      writeConnectError(res, connectCode::internal, "marshal failed");
      return;
    }
    // Replies of at least kCompressMinBytes are gzipped when the client accepts gzip. If
    // compression fails, the plain bytes go out without Content-Encoding.
    if (out.size() >= kCompressMinBytes && acceptsGzip(req.get_header_value("Accept-Encoding"))) {
      if (auto compressed = gzipCompress(out)) {
        out = std::move(*compressed);
        res.set_header("Content-Encoding", "gzip");
      }
    }
    res.status = 200;
    res.set_content(std::move(out), "application/proto");
  } else {
    // Compressing JSON on request is left to the HTTP server, which does it for
    // application/json by itself.
    auto status = google::protobuf::util::MessageToJsonString(**reply, &out);
    if (!status.ok()) {
      writeConnectError(res, connectCode::internal, "marshal failed");
      return;
    }
    res.status = 200;
    res.set_content(std::move(out), "application/json");
  }
}

}  // namespace oakhoard::server
