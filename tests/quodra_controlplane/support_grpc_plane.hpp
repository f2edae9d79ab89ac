// The project's test control plane (tools/testplane) as a subprocess: a real
// gRPC server of quodra.v0.ControlPlane driven through its standard input and
// output, one JSON object per line. Start-up and every command wait a
// bounded time; the process is always stopped (and killed if need be) when
// the handle goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace grpcplane {

using namespace std::chrono_literals;

// A parsed JSON value (what the plane writes). Looking up a missing key or
// reading the wrong kind gives an empty value, never an exception.
class Json {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  // Parses one JSON text; none when it is not valid JSON.
  static std::optional<Json> parse(std::string_view text);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool boolean() const { return kind_ == Kind::Bool && bool_; }
  double number() const { return kind_ == Kind::Number ? number_ : 0.0; }
  // A string's text; empty for anything else.
  const std::string& str() const;
  const std::vector<Json>& items() const { return items_; }
  bool has(std::string_view key) const;
  const Json& operator[](std::string_view key) const;
  const std::vector<std::pair<std::string, Json>>& members() const { return members_; }

 private:
  friend class JsonParser;
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  double number_ = 0.0;
  std::string string_;
  std::vector<Json> items_;
  std::vector<std::pair<std::string, Json>> members_;
};

// Generous bound for what a test waits for; never a timing assertion.
inline constexpr auto kPlanePatience = std::chrono::seconds(20);

class TestPlane {
 public:
  enum class Listen { Tcp, Unix };
  struct Options {
    Listen listen = Listen::Tcp;
    bool tls_self_signed = false;
    // The socket's file name, in a fresh temporary directory.
    std::string socket_name = "plane.sock";
    // Served through a byte forwarder that `stall` can freeze.
    bool stallable = false;
  };

  // Starts the plane and waits (bounded) for its ready line. Throws
  // std::runtime_error when it does not come up.
  static std::unique_ptr<TestPlane> start(Options options);
  static std::unique_ptr<TestPlane> start() { return start(Options{}); }
  ~TestPlane();
  TestPlane(const TestPlane&) = delete;
  TestPlane& operator=(const TestPlane&) = delete;

  // "http://127.0.0.1:PORT" (or https) or "unix:/PATH".
  const std::string& endpoint() const { return endpoint_; }
  int port() const { return port_; }
  const std::string& socket_path() const { return socket_path_; }

  // Sends one command (a JSON object) and returns the parsed reply. Throws
  // std::runtime_error when no reply comes within `timeout` or it is not
  // JSON.
  Json command(const std::string& json, std::chrono::seconds timeout = kPlanePatience);
  // The same, and throws when the reply is not {"ok": true, ...}.
  Json ok(const std::string& json, std::chrono::seconds timeout = kPlanePatience);

  // Convenience commands.
  void scenario(const std::string& fields_json);  // e.g. R"("register": "reject")"
  void reset();
  // The calls recorded for `method` ("Register", ...); every call when empty.
  std::vector<Json> calls(std::string_view method = {});
  // Waits until `count` calls of `method` were recorded.
  std::vector<Json> wait_calls(std::string_view method, int count,
                                                   std::chrono::seconds timeout = kPlanePatience);
  // What a stream ("gate", "heartbeat", "observations", "reset") received.
  std::vector<Json> wait_received(std::string_view stream, int count,
                                                      std::chrono::seconds timeout = kPlanePatience);
  std::vector<Json> received(std::string_view stream);
  // Live server-side calls of a stream.
  int live(std::string_view stream);
  void wait_live(std::string_view stream, int count, std::chrono::seconds timeout = kPlanePatience);
  // Pushes a proto3-JSON message on the newest live "gate" or "heartbeat" call.
  void push(std::string_view stream, const std::string& message_json);
  // Pushes these bytes (hexadecimal) as a message body, valid or not.
  void push_raw(std::string_view stream, std::string_view hex);
  // Ends the newest live call of a stream with "OK" or a status name; returns
  // the plane's monotonic time (seconds) of the close, comparable with the
  // "t" of recorded calls.
  double close(std::string_view stream, std::string_view code = "OK");
  // (A stallable plane.) Every connection stops moving bytes, both ways,
  // with its sockets open; `unstall` moves them again.
  void stall();
  void unstall();

 private:
  TestPlane() = default;
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int to_plane_ = -1;
  int from_plane_ = -1;
  std::string buffered_;
  std::string endpoint_;
  std::string socket_dir_;
  std::string socket_path_;
  int port_ = 0;
};

// A call's metadata value under `key` (the first one); none when absent.
std::optional<std::string> metadata(const Json& call, std::string_view key);
// Every metadata key of a call.
std::vector<std::string> metadata_keys(const Json& call);
// A field of a call's recorded request (proto3 JSON, field names as in the
// schema); empty when absent.
std::string request_field(const Json& call, std::string_view field);
// A text field of a JSON object; empty when absent.
std::string text_field(const Json& s, std::string_view field);

// Threads and open file descriptors of this process.
int thread_count();
int open_fd_count();

}  // namespace grpcplane
