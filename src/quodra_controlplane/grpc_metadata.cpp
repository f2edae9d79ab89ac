// Endpoint parsing, request metadata and the reading of a refused
// registration: everything of the gRPC transport that involves no I/O.
#include <arpa/inet.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

#include <absl/strings/str_cat.h>
#include <grpcpp/client_context.h>

#include "quodra_controlplane/grpc.hpp"
#include "quodra_types/text.hpp"

namespace quodra_controlplane::grpc {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Only s is folded to lower case, so prefix must be passed in lower case already.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

PlaneError err(std::string text) { return PlaneError{std::move(text)}; }

constexpr std::string_view PARSE_FAILED = "failed to parse metadata value";

}  // namespace

// Builds an os/arch string such as linux/x86_64 from uname. Only the system name is lower-cased;
// the machine name stays as the kernel gives it. If uname fails or leaves a field empty, the
// compile target decides, with unknown as the last resort, so neither half is ever empty.
std::string platform() {
  std::string os;
  std::string arch;
  if (struct utsname u; ::uname(&u) == 0) {
    os = lower(u.sysname);
    arch = u.machine;
  }
  if (os.empty()) {
#if defined(__linux__)
    os = "linux";
#else
    os = "unknown";
#endif
  }
  if (arch.empty()) {
#if defined(__x86_64__)
    arch = "x86_64";
#elif defined(__aarch64__)
    arch = "aarch64";
#else
    arch = "unknown";
#endif
  }
  return absl::StrCat(os, "/", arch);
}

quodra::v0::ClientInfo client_info() {
  quodra::v0::ClientInfo info;
  info.set_implementation("quodra-core");
  info.set_version("0.1.0");
  info.set_platform(platform());
  return info;
}

// Accepts bytes 0x20 to 0x7e, so a tab, a newline or a UTF-8 multibyte character fails. An empty
// value passes; a caller that needs content has to test for it.
bool is_valid_metadata_value(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b <= 0x7e;
  });
}

// Expects a UUID without hyphens: 32 lowercase hex digits, with the version digit 4 at index 12
// and the variant digit at index 16, where 8, 9, a and b are the values whose top two bits are 10.
// The length test comes first because the indexing below relies on it.
bool is_valid_session_nonce(std::string_view n) noexcept {
  if (n.size() != 32) return false;
  const bool hex = std::all_of(n.begin(), n.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!hex) return false;
  if (n[12] != '4') return false;
  return n[16] == '8' || n[16] == '9' || n[16] == 'a' || n[16] == 'b';
}

namespace {

bool is_reg_name(std::string_view h) {
  return !h.empty() && std::all_of(h.begin(), h.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

}  // namespace

std::expected<Endpoint, std::string> build_endpoint(std::string_view url) {
  auto invalid = [&](std::string_view why) {
    return std::unexpected(absl::StrCat("invalid endpoint ", quodra_types::text::quoted_debug(url), ": ", std::string(why)));
  };
  Endpoint ep;
  ep.url = std::string(url);

  if (starts_with_nocase(url, "unix:")) {
    std::string_view path = url.substr(5);
    if (path.starts_with("//")) path.remove_prefix(2);
    if (path.empty()) return invalid("empty socket path");
    if (path.find('\0') != std::string_view::npos) return invalid("NUL byte in socket path");
    // gRPC reads its target as a URI and would cut the path there.
    if (path.find_first_of("?#") != std::string_view::npos) {
      return invalid("gRPC cannot reach a socket path that contains '?' or '#'");
    }
    // This branch returns without setting host; describe_connect_failure relies on the empty host
    // to recognise a socket endpoint.
    ep.target = absl::StrCat("unix:", std::string(path));
    ep.local = true;
    return ep;
  }

  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return invalid("expected http://HOST[:PORT], https://HOST[:PORT] or unix:PATH");
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme == "https") {
    ep.tls = true;
  } else if (scheme != "http") {
    return invalid(absl::StrCat("unsupported scheme ", quodra_types::text::quoted_debug(scheme),
                                " (expected http, https or unix)"));
  }
  std::string_view rest = url.substr(sep + 3);
  // A path, query or fragment after the authority is ignored. Without one, find_first_of gives
  // npos and substr takes the whole rest.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return invalid("user information is not supported");

  std::string_view host;
  std::string_view port_text;
  bool bracketed = false;
  // Brackets enclose an IPv6 literal, whose own colons must not be taken for the port separator.
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unclosed '[' in host");
    host = authority.substr(1, close - 1);
    bracketed = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid("unexpected text after ']'");
      port_text = after.substr(1);
      if (port_text.empty()) return invalid("empty port");
    }
  } else {
    // Without a colon the position is npos and host becomes the whole authority. An unbracketed
    // IPv6 literal such as fe80::1 splits at its last colon into host "fe80:" and port 1, and
    // is_reg_name then refuses the host for its colon.
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return invalid("empty port");
    }
  }
  if (host.empty()) return invalid("empty host");

  // The scheme's default stands unless a port was written. An empty port_text can only mean that
  // there was no colon, because an explicit empty port has already been refused.
  unsigned port = ep.tls ? 443 : 80;
  if (!port_text.empty()) {
    const auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars reports overflow through ec and stops at the first non-digit, so p must have
    // reached the end: 80a stops at the a and is refused. A minus sign is refused too, as port is
    // unsigned.
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return invalid(absl::StrCat("invalid port ", quodra_types::text::quoted_debug(port_text)));
    }
  }
  ep.port = static_cast<std::uint16_t>(port);
  ep.host = std::string(host);

  in_addr v4{};
  in6_addr v6{};
  if (bracketed) {
    if (::inet_pton(AF_INET6, ep.host.c_str(), &v6) != 1) return invalid("invalid IPv6 address");
    ep.target = absl::StrCat("ipv6:[", ep.host, "]:", port);
    static constexpr in6_addr loopback6 = IN6ADDR_LOOPBACK_INIT;
    const bool mapped_loopback = IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    ep.local = std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(loopback6.s6_addr)) ||
               mapped_loopback;
  } else if (::inet_pton(AF_INET, ep.host.c_str(), &v4) == 1) {
    ep.target = absl::StrCat("ipv4:", ep.host, ":", port);
    // s_addr is in network byte order. After ntohl the first octet sits in the top eight bits, so
    // the shift leaves 127 for the whole 127.x.x.x block.
    ep.local = (ntohl(v4.s_addr) >> 24) == 127;
  } else {
    if (!is_reg_name(host)) return invalid(absl::StrCat("invalid host ", quodra_types::text::quoted_debug(host)));
    ep.target = absl::StrCat("dns:///", ep.host, ":", port);
    // Names are not resolved here, so any name other than localhost counts as remote, even if it
    // points to this machine.
    ep.local = lower(host) == "localhost";
  }
  return ep;
}

// Returns the whole text of the first file that holds a certificate marker. A file that cannot be
// opened, or has no marker, is passed over for the next one. Bundles are not merged, and the
// certificates themselves are not parsed here.
std::expected<std::string, std::string> system_root_certificates() {
  // The usual places of the trust store's PEM bundle, Debian's first.
  static constexpr std::array<const char*, 6> bundles = {
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/ca-bundle.pem",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
      "/etc/pki/tls/cacert.pem",
      "/etc/ssl/cert.pem",
  };
  for (const char* path : bundles) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream buf;
    buf << in.rdbuf();
    std::string pem = std::move(buf).str();
    if (pem.find("-----BEGIN CERTIFICATE-----") != std::string::npos) return pem;
  }
  return std::unexpected(std::string("no trusted root certificates found in the system's trust store"));
}

// Builds the metadata for one registration attempt, or fails at the first bad value. The connector
// binding is all or nothing: a customer id requires a project and a workspace id. Without a
// customer id, a workspace id or authorization_only is refused, while a project alone is accepted
// and yields no binding entries.
std::expected<RpcMetadata, PlaneError> RpcMetadata::make(const GrpcConfig& config,
                                                         const quodra::v0::RegisterRequest& request) {
  RpcMetadata md;
  if (config.token) {
    std::string value = absl::StrCat("Bearer ", *config.token);
    // The error leaves out the token's value, since failure texts are logged by the worker.
    if (!is_valid_metadata_value(value)) return std::unexpected(err(absl::StrCat("invalid bearer token: ", std::string(PARSE_FAILED))));
    md.authorization = std::move(value);
  }
  if (!is_valid_session_nonce(request.session_nonce())) {
    return std::unexpected(err("invalid x-quodra-session-nonce: expected UUID-v4 lowercase hex"));
  }
  md.session_nonce = request.session_nonce();

  constexpr std::string_view incomplete = "exact connector binding metadata values must be all present and non-empty";
  if (!request.customer_id().empty()) {
    if (request.project().empty() || request.workspace_id().empty()) return std::unexpected(err(std::string(incomplete)));
    const std::pair<std::string_view, const std::string*> binding[] = {
        {key::CUSTOMER_ID, &request.customer_id()},
        {key::PROJECT_ID, &request.project()},
        {key::WORKSPACE_ID, &request.workspace_id()},
    };
    for (const auto& [k, v] : binding) {
      if (!is_valid_metadata_value(*v)) {
        return std::unexpected(err(absl::StrCat("invalid ", std::string(k), " metadata value: ", std::string(PARSE_FAILED))));
      }
    }
    md.customer_id = request.customer_id();
    md.project_id = request.project();
    md.workspace_id = request.workspace_id();
  } else if (!request.workspace_id().empty() || request.authorization_only()) {
    return std::unexpected(err(std::string(incomplete)));
  }
  return md;
}

// The result holds views into this object and must not outlive it or a change to its fields.
// Testing customer_id alone is enough to dereference the other two ids, because make sets all
// three or none.
std::vector<std::pair<std::string_view, std::string_view>> RpcMetadata::entries() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  if (authorization) out.emplace_back(key::AUTHORIZATION, *authorization);
  if (customer_id) {
    out.emplace_back(key::CUSTOMER_ID, *customer_id);
    out.emplace_back(key::PROJECT_ID, *project_id);
    out.emplace_back(key::WORKSPACE_ID, *workspace_id);
  }
  out.emplace_back(key::SESSION_NONCE, session_nonce);
  return out;
}

// gRPC sends client metadata when the call starts, so this has to run before that, and once per
// context: AddMetadata appends and would send a second set.
void RpcMetadata::attach(::grpc::ClientContext& ctx) const {
  for (const auto& [k, v] : entries()) ctx.AddMetadata(std::string(k), std::string(v));
}

// Checks the configuration without connecting, using the same make and build_endpoint code as a
// real attempt. Metadata is checked first, so with several mistakes its error is the one reported.
std::expected<Endpoint, PlaneError> check_config(const GrpcConfig& config,
                                                 const quodra::v0::RegisterRequest& registration) {
  // The nonce is drawn per attempt; check the rest with a well-formed one.
  quodra::v0::RegisterRequest probe;
  probe.set_project(registration.project());
  probe.set_customer_id(registration.customer_id());
  probe.set_workspace_id(registration.workspace_id());
  probe.set_authorization_only(registration.authorization_only());
  probe.set_session_nonce("00000000000040008000000000000000");
  if (auto md = RpcMetadata::make(config, probe); !md) return std::unexpected(std::move(md.error()));
  auto ep = build_endpoint(config.endpoint);
  if (!ep) return std::unexpected(err(std::move(ep.error())));
  // Plain http would carry the token in clear text, so it is limited to local peers. With a token,
  // http to localhost passes and http to another host name fails; without a token both pass.
  if (config.token && !ep->tls && !ep->local) {
    return std::unexpected(err(absl::StrCat("bearer token refused for ", quodra_types::text::quoted_debug(config.endpoint),
                                            ": a token travels only over https://, a unix: socket or a loopback address")));
  }
  return std::move(*ep);
}

// Returns the first entry whose key matches exactly, including case; later duplicates are ignored.
// The pointer refers into metadata and stays valid only while that is unchanged. Null means the
// key is absent.
const std::string* CallError::find(std::string_view k) const {
  for (const auto& [name, value] : metadata) {
    if (name == k) return &value;
  }
  return nullptr;
}

std::string_view status_code_name(::grpc::StatusCode code) noexcept {
  switch (code) {
    case ::grpc::StatusCode::OK: return "OK";
    case ::grpc::StatusCode::CANCELLED: return "CANCELLED";
    case ::grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case ::grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case ::grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case ::grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case ::grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case ::grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case ::grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case ::grpc::StatusCode::ABORTED: return "ABORTED";
    case ::grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case ::grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case ::grpc::StatusCode::INTERNAL: return "INTERNAL";
    case ::grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case ::grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case ::grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    // A peer can send a status number that the enum does not name; display still needs a text for
    // it.
    default: return "UNKNOWN";
  }
}

std::string CallError::display() const { return absl::StrCat(std::string(status_code_name(code)), ": ", message); }

namespace {

// Printable ASCII and tab: what a header value may hold to be read as text.
bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7f);
  });
}

// Accepts 1 to 64 lowercase letters, digits or underscores: upgrade_required passes,
// Upgrade-Required does not.
bool is_code_text(std::string_view v) {
  return !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_';
         });
}

}  // namespace

// Maps a refusal to one of three codes. A specific code needs both its gRPC status and its
// error-code entry: upgrade_required sent with INVALID_ARGUMENT becomes registration_failed. So
// does a missing or ill-formed entry, because an empty candidate equals neither string.
transport::RegistrationRejection registration_rejection(const CallError& error) {
  std::optional<std::string_view> candidate;
  if (const std::string* v = error.find(key::ERROR_CODE); v && visible_ascii(*v) && is_code_text(*v)) candidate = *v;

  transport::RegistrationRejection r;
  if (error.code == ::grpc::StatusCode::FAILED_PRECONDITION && candidate == "upgrade_required") {
    r.code = "upgrade_required";
    // The document is optional. If it is absent or holds other bytes than printable ASCII and tab,
    // the code stays upgrade_required and compatibility stays empty. A text that is too long is
    // cut, not refused.
    if (const std::string* c = error.find(key::CONNECTOR_COMPATIBILITY); c && visible_ascii(*c)) {
      r.compatibility = c->substr(0, COMPATIBILITY_MAX_BYTES);  // ASCII: every byte is a boundary
    }
  } else if (error.code == ::grpc::StatusCode::INVALID_ARGUMENT && candidate == "invalid_connector_version") {
    r.code = "invalid_connector_version";
  } else {
    r.code = "registration_failed";
  }
  return r;
}


// The malformed flag is tested first and decides the wording whatever status came with it. The
// size case also needs gRPC's own phrase, since RESOURCE_EXHAUSTED alone can mean other limits;
// without the phrase the generic text at the end is used.
std::string stream_end_reason(std::string_view what, const CallError& error) {
  const std::string w(what);
  if (error.malformed) return absl::StrCat("the plane sent a malformed message on ", w, ": ", error.message);
  if (error.code == ::grpc::StatusCode::RESOURCE_EXHAUSTED &&
      error.message.find("larger than max") != std::string::npos) {
    return absl::StrCat("the plane sent a message larger than the receive limit on ", w, " (", error.message, ")");
  }
  if (error.code == ::grpc::StatusCode::OK) return absl::StrCat("the plane ended the ", w, " stream");
  return absl::StrCat(w, " failed: ", error.display());
}

namespace {

// The search is case-sensitive, which is why some causes below are listed in several spellings.
bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// Finds the cause by matching substrings, so it depends on the wording of gRPC, the system and the
// TLS library; an unrecognised text ends in a generic sentence that quotes it. The first match
// wins, so moving a test can change the result. Prefixes that name the failed step are tested
// first, then socket, network and TLS causes.
std::string describe_connect_failure(std::string_view url, std::string_view error) {
  const std::string u(url);
  auto ep = build_endpoint(url);
  // With an invalid URL there is no host or path to name, so the error is quoted by itself.
  if (!ep) return absl::StrCat("control plane connection failed: ", std::string(error));
  const bool unix_socket = ep->host.empty();
  // Drops the five characters of the "unix:" that build_endpoint put in front of the path.
  const std::string path = unix_socket ? ep->target.substr(5) : std::string();
  const std::string hostport = absl::StrCat(ep->host, ":", ep->port);

  // What follows the prefix is the time waited, such as "10 s", and it is placed straight into the
  // sentence.
  if (error.starts_with(transport::REGISTRATION_UNANSWERED)) {
    return absl::StrCat("the control plane at ", u, " did not answer the registration within ",
                        std::string(error.substr(transport::REGISTRATION_UNANSWERED.size())),
                        ": it accepted the connection but is stuck or overloaded");
  }
  if (error.starts_with("connection setup timed out")) {
    return absl::StrCat("no answer from a control plane at ", u,
                        " within 5 s: the host is unreachable, a firewall drops the traffic, or the plane is stuck");
  }
  // The stream's name is the prefix up to its first space, so "GateActions open: denied" is
  // reported as the GateActions stream being refused, with "denied" as the reason.
  for (std::string_view stream : {"GateActions open: ", "Heartbeat open: "}) {
    if (error.starts_with(stream)) {
      return absl::StrCat("the control plane at ", u, " refused the ", std::string(stream.substr(0, stream.find(' '))),
                          " stream: ", std::string(error.substr(stream.size())));
    }
  }
  // Only a text that begins with "connect: ", and is not a spawn failure, is searched for a cause
  // below. The test also ensures that the nine characters cut off in the last line are there.
  if (!error.starts_with("connect: ") || error.starts_with("connect: spawn ")) {
    return absl::StrCat("control plane connection to ", u, " failed: ", std::string(error));
  }
  // Tested before the network causes because "Connection refused" occurs in both groups, and for a
  // socket the message should name the path.
  if (unix_socket) {
    if (has(error, "No such file or directory")) {
      return absl::StrCat("no control plane socket at ", path, " (is the plane running?)");
    }
    if (has(error, "Connection refused")) return absl::StrCat("no control plane listening on the Unix socket ", path);
    if (has(error, "Permission denied")) return absl::StrCat("no permission to open the control plane socket ", path);
    if (has(error, "Not a directory") || has(error, "Socket operation on non-socket")) {
      return absl::StrCat("no control plane socket at ", path, " (the path is not a socket)");
    }
  }
  if (has(error, "DNS resolution failed") || has(error, "Domain name not found") ||
      has(error, "Name or service not known") || has(error, "Could not contact DNS servers")) {
    return absl::StrCat("cannot resolve the control plane host ", ep->host, " (", u, ")");
  }
  if (has(error, "Connection refused")) return absl::StrCat("no control plane listening at ", u);
  if (has(error, "Network is unreachable") || has(error, "No route to host") || has(error, "Host is unreachable")) {
    return absl::StrCat("the control plane host ", hostport, " is unreachable: no route to it");
  }
  if (has(error, "timed out") || has(error, "Timeout occurred") || has(error, "Deadline Exceeded")) {
    return absl::StrCat("no answer from the control plane host ", hostport,
                        ": it is unreachable, or a firewall drops the traffic");
  }
  if (ep->tls) {
    // Must precede the trust test: OpenSSL reports an expired certificate as a verify failure as
    // well, so the later test would call it untrusted.
    if (has(error, "expired")) return absl::StrCat("TLS: certificate for host ", ep->host, " has expired");
    if (has(error, "certificate verify failed") || has(error, "CERTIFICATE_VERIFY_FAILED") ||
        has(error, "self signed") || has(error, "self-signed") || has(error, "unable to get local issuer")) {
      return absl::StrCat("TLS: certificate for host ", ep->host, " not trusted");
    }
    // A peer that answers in plain text makes the TLS library read ordinary bytes as a record
    // header, which shows up as a wrong version or an excessive length.
    if (has(error, "wrong version number") || has(error, "WRONG_VERSION_NUMBER") ||
        has(error, "packet length too long")) {
      return absl::StrCat("TLS mismatch: the control plane at ", hostport,
                          " does not speak TLS (use an http:// URL for it)");
    }
    // Leaving out the first letter matches both Handshake and handshake. This broad test stays
    // last in the TLS group, since texts with a more exact cause may mention the handshake too.
    if (has(error, "andshake")) {
      return absl::StrCat("TLS: handshake with the control plane at ", hostport,
                          " failed: its certificate for host ", ep->host,
                          " is not trusted or has expired, or it does not speak TLS");
    }
  } else if (has(error, "Socket closed") || has(error, "Connection reset") || has(error, "FD Shutdown") ||
             has(error, "Broken pipe") || has(error, "Connection closed") || has(error, "GOAWAY")) {
    return absl::StrCat("TLS mismatch: the control plane at ", hostport,
                        " closed a plain-text connection (if it serves TLS, use an https:// URL)");
  }
  return absl::StrCat("control plane connection to ", u, " failed: ", std::string(error.substr(9)));
}

}  // namespace quodra_controlplane::grpc
