#include "request/gitea/transport.h"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/signal_hold.h"

namespace request {
namespace {

// The handle of the request last done with, kept for the next one. Each new
// libcurl handle brings an internal multi handle of its own, with a wake-up
// socket pair and kilobytes to set up and tear down on every call; a reset
// handle keeps those and nothing else: every option, and with them every
// pointer into the finished request (its headers, its body, its callbacks'
// data), is cleared. Like the share, it lives as long as the process. Its
// wake-up pair stays open with it and is not close-on-exec in this libcurl: a
// local socket pair that leads nowhere, and the mail program is started with
// only its three streams.
CURL* spareHandle = nullptr;

struct CurlEasyDeleter {
  void operator()(CURL* handle) const {
    if (spareHandle == nullptr) {
      curl_easy_reset(handle);
      spareHandle = handle;
    } else {
      curl_easy_cleanup(handle);
    }
  }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

CURL* newHandle() { return spareHandle != nullptr ? std::exchange(spareHandle, nullptr) : curl_easy_init(); }

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using CurlShare = std::unique_ptr<CURLSH, CurlShareDeleter>;

// The connection, TLS session and DNS caches that every request of the run
// shares, so that a queue of N logins costs one TLS connection to a server that
// keeps connections alive, not 2N. Only the main thread uses libcurl, so the
// share needs no lock callbacks. It lives as long as the process: by the time
// it could be freed, main has already called curl_global_cleanup.
CURLSH* processShare() {
  static CURLSH* const share = []() -> CURLSH* {
    CurlShare sh(curl_share_init());
    if (!sh) return nullptr;
    for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
      if (curl_share_setopt(sh.get(), CURLSHOPT_SHARE, data) != CURLSHE_OK) return nullptr;
    }
    return sh.release();
  }();
  return share;
}

common::Status checkUrl(const std::string& url) {
  CurlUrl parsed(curl_url());
  if (!parsed) return common::Error("invalid URL " + url, common::Error("out of memory"));
  const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return common::Error("invalid URL " + url, common::Error(curl_url_strerror(rc)));
  return std::nullopt;
}

}  // namespace

struct GiteaRequest::State {
  std::string method;
  std::string url;
  std::string body;
  CurlSlist headers;
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  ResponseBody keep = ResponseBody::discard;
  long callTimeoutSeconds = 0;
  // The URL of the hop being sent: the request's own, then each followed
  // redirect's (libcurl keeps a pointer to it).
  std::string hopUrl;
  // Of the current hop's answer: its status, and whether the blank line after
  // its headers has arrived.
  long status = 0;
  bool headersComplete = false;
  // How often the current hop's request went out.
  int sends = 0;
  // When the last byte of the current hop went either way, and whether the
  // hop was ended for going stallTimeoutSeconds without one.
  std::chrono::steady_clock::time_point lastByte;
  bool stalled = false;
  long stallTimeoutSeconds = 0;
  // The bytes the connections had moved either way when last looked at, and when.
  std::uint64_t tcpBytes = 0;
  std::chrono::steady_clock::time_point tcpChecked;
  // Whether the last send() failed for want of a server to talk to.
  bool transportFailure = false;
  std::string received;
  // Set when the kept body could not grow: the rest is dropped.
  bool keepFailed = false;
  // Last, so that it goes first: it points at the members above.
  CurlEasy easy;
};

namespace {

bool keepsBody(const GiteaRequest::State& s) {
  switch (s.keep) {
    case ResponseBody::discard:
      return false;
    case ResponseBody::keep:
      return true;
    case ResponseBody::keepUnlessCreated:
      return s.status != 201;
  }
  return false;
}

// Keeps at most the first kMaxKeptBody bytes and reads the rest without
// keeping it. Never throws (libcurl's C code is on the stack) and never aborts
// the transfer: a buffer that cannot grow keeps what it has.
size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* state = static_cast<GiteaRequest::State*>(userdata);
  const size_t n = size * count;
  state->lastByte = std::chrono::steady_clock::now();
  if (keepsBody(*state) && !state->keepFailed && state->received.size() < kMaxKeptBody) {
    const size_t take = std::min(n, kMaxKeptBody - state->received.size());
    try {
      state->received.append(data, take);
    } catch (const std::bad_alloc&) {
      state->keepFailed = true;
    }
  }
  return n;
}

// The status code of a status line "HTTP/1.1 201 Created"; 0 when it has none.
long statusOf(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* state = static_cast<GiteaRequest::State*>(userdata);
  const size_t n = size * count;
  const std::string_view line(data, n);
  state->lastByte = std::chrono::steady_clock::now();
  // An interim answer (100 Continue) comes with its own status line before
  // the final one.
  if (line.starts_with("HTTP/")) {
    state->status = statusOf(line);
    state->headersComplete = false;
  } else if (line == "\r\n" || line == "\n") {
    state->headersComplete = true;
  }
  return n;
}

// Whether a connection libcurl closed during the current perform, once the
// request had last gone out, had been ended by the server (its FIN or reset
// already in), as opposed to given up by libcurl itself. A kept-alive
// connection that the server ended while it sat idle (after an earlier
// answer cut short, say) is found dead and closed before anything is sent,
// and one that ended under a copy of the request is followed by a copy sent
// again on a new connection: neither is the end of the connection whose
// answer counts.
bool serverEndedAConnection = false;

// Counts the times the request goes out and notes when bytes move. libcurl
// shows each outgoing request head here (VERBOSE is on for this alone), a
// resend on a new connection included; a head begins with its request line.
int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* userdata) {
  auto* state = static_cast<GiteaRequest::State*>(userdata);
  switch (type) {
    case CURLINFO_HEADER_OUT: {
      const std::string_view head(data, size);
      if (head.starts_with("GET ") || head.starts_with("POST ")) {
        ++state->sends;
        // What became of a connection before this copy went out says nothing
        // of the one it is answered on.
        serverEndedAConnection = false;
      }
      state->lastByte = std::chrono::steady_clock::now();
      break;
    }
    case CURLINFO_HEADER_IN:
    case CURLINFO_DATA_IN:
    case CURLINFO_DATA_OUT:
      state->lastByte = std::chrono::steady_clock::now();
      break;
    default:
      break;
  }
  return 0;
}

// The sockets libcurl opened and has not closed yet: the connection in use and
// any kept alive. Only the main thread uses libcurl.
std::vector<curl_socket_t> openSockets;

// What every open connection has moved either way so far, as the kernel counts
// it: every byte of a head counts, not only whole header lines, which is all
// libcurl's callbacks show.
std::uint64_t tcpBytesMoved() {
  std::uint64_t total = 0;
  for (curl_socket_t fd : openSockets) {
    struct tcp_info info {};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        len >= offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
      total += info.tcpi_bytes_received + info.tcpi_bytes_acked;
    }
  }
  return total;
}

// libcurl looks names up in a thread of its own, which it leaves behind when
// a lookup outlasts the connect limit. A signal sent to the process later may
// be delivered to that thread, which held nothing back, and end the run in the
// middle of a creation whose signals the main thread holds. A thread starts
// with the signal mask of the thread that starts it, so the signals a hold
// holds are blocked here just before libcurl starts a lookup, and given back
// at libcurl's next call into this code: every thread libcurl starts holds
// them for good, and outside a hold the main thread still takes them at once.
sigset_t maskBeforeLookup;
bool lookupMasked = false;

int onResolverStart(void*, void*, void*) {
  if (!lookupMasked) {
    const sigset_t held = common::SignalHold::heldSignals();
    lookupMasked = pthread_sigmask(SIG_BLOCK, &held, &maskBeforeLookup) == 0;
  }
  return 0;
}

void unmaskAfterLookup() {
  if (lookupMasked) {
    pthread_sigmask(SIG_SETMASK, &maskBeforeLookup, nullptr);
    lookupMasked = false;
  }
}

// Ends a hop once its request has gone out and no byte has moved either way
// for stallTimeoutSeconds. libcurl's own low-speed limit averages over several
// seconds, so the bytes of a request just sent kept a server that never
// answers from counting as stalled for several times the limit. libcurl calls
// this at least about once a second.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  unmaskAfterLookup();
  auto* state = static_cast<GiteaRequest::State*>(userdata);
  if (state->stallTimeoutSeconds <= 0 || state->sends == 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  const bool due = now - state->lastByte >= std::chrono::seconds(state->stallTimeoutSeconds);
  // libcurl calls this for every read, many times a call; asking the kernel
  // costs a system call a socket, and a stall of whole seconds is told as well
  // from a look every tenth of a second, and one more before a hop is ended.
  if (due || now - state->tcpChecked >= std::chrono::milliseconds(100)) {
    state->tcpChecked = now;
    const std::uint64_t moved = tcpBytesMoved();
    if (moved != state->tcpBytes) {
      state->tcpBytes = moved;
      state->lastByte = now;
      return 0;
    }
  }
  if (!due) return 0;
  state->stalled = true;
  return 1;
}

// Sockets of the kept-alive connection must not outlive an exec: a started
// mail program could otherwise read from and write into the TLS connection.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  unmaskAfterLookup();
  const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) {
    try {
      openSockets.push_back(fd);
    } catch (const std::bad_alloc&) {
      // Its bytes go uncounted; the stall limit may then end a call early.
    }
  }
  return fd;
}

// The request being performed, whose sends tell whether it has gone out.
const GiteaRequest::State* performing = nullptr;

// The kernel's TCP states (net/tcp_states.h, which no user header carries
// beside linux/tcp.h) in which the other end has ended the connection: a
// reset (CLOSE), or a FIN in and ours not yet sent or answered.
constexpr std::uint8_t kTcpClose = 7;
constexpr std::uint8_t kTcpCloseWait = 8;
constexpr std::uint8_t kTcpLastAck = 9;

int closeSocket(void*, curl_socket_t fd) {
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (performing != nullptr && performing->sends > 0 &&
      ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && len >= sizeof info.tcpi_state &&
      (info.tcpi_state == kTcpCloseWait || info.tcpi_state == kTcpLastAck || info.tcpi_state == kTcpClose)) {
    serverEndedAConnection = true;
  }
  std::erase(openSockets, fd);
  return ::close(fd);
}

// Partial files and receive errors after complete headers leave an answer
// whose body was cut short: what arrived is used. A time limit is never an
// answer, whatever had arrived.
bool isBodyReadFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
      return true;
    default:
      return false;
  }
}

// No server to talk to: a time limit ran out, or no connection or name could
// be had. Each costs up to a limit's length, however many requests are queued.
bool isTransportFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return true;
    default:
      return false;
  }
}

struct UrlOrigin {
  std::string scheme, host, port;
};

// The scheme, host and port of an absolute URL; none when it cannot be parsed.
std::optional<UrlOrigin> originOf(const std::string& url) {
  CurlUrl parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlOrigin origin;
  for (auto [part, out, flags] : {std::tuple{CURLUPART_SCHEME, &origin.scheme, 0u},
                                  std::tuple{CURLUPART_HOST, &origin.host, 0u},
                                  std::tuple{CURLUPART_PORT, &origin.port, unsigned{CURLU_DEFAULT_PORT}}}) {
    char* value = nullptr;
    if (curl_url_get(parsed.get(), part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    *out = value;
    curl_free(value);
  }
  return origin;
}

bool sameOrigin(const std::string& a, const std::string& b) {
  const auto x = originOf(a);
  const auto y = originOf(b);
  return x && y && strcasecmp(x->scheme.c_str(), y->scheme.c_str()) == 0 &&
         strcasecmp(x->host.c_str(), y->host.c_str()) == 0 && x->port == y->port;
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr int kMaxRedirects = 10;

// Sets options in turn and keeps the first failure.
class Options {
 public:
  explicit Options(CURL* handle) : handle_(handle) {}
  template <class T>
  void set(CURLoption option, T value) {
    if (rc_ == CURLE_OK) rc_ = curl_easy_setopt(handle_, option, value);
  }
  [[nodiscard]] CURLcode result() const { return rc_; }

 private:
  CURL* handle_;
  CURLcode rc_ = CURLE_OK;
};

}  // namespace

bool tokenFitsHeader(std::string_view apiToken) {
  // A line break would end the header early and let the rest of the token be
  // read as headers of its own.
  return std::none_of(apiToken.begin(), apiToken.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

GiteaClientSettings defaultGiteaClientSettings() {
  GiteaClientSettings settings;
  settings.basePath = "https://" + std::string(config::giteaHost) + std::string(config::giteaApiPath);
  settings.connectTimeoutSeconds = config::giteaConnectTimeoutSeconds;
  settings.stallTimeoutSeconds = config::giteaStallTimeoutSeconds;
  settings.callTimeoutSeconds = config::giteaCallTimeoutSeconds;
  return settings;
}

GiteaRequest::GiteaRequest(std::unique_ptr<State> state) : state_(std::move(state)) {}
GiteaRequest::GiteaRequest(GiteaRequest&&) noexcept = default;
GiteaRequest& GiteaRequest::operator=(GiteaRequest&&) noexcept = default;
GiteaRequest::~GiteaRequest() = default;

const std::string& GiteaRequest::method() const { return state_->method; }
const std::string& GiteaRequest::url() const { return state_->url; }

int GiteaRequest::timesSent() const { return state_->sends; }

bool GiteaRequest::lastFailureWasTransport() const { return state_->transportFailure; }

common::Result<GiteaResponse> GiteaRequest::send(ResponseBody body) {
  State& s = *state_;
  CURL* h = s.easy.get();
  s.keep = body;
  const auto failure = [&s](common::Error cause) {
    return common::fail(common::Error(s.method + " " + s.url, std::move(cause)));
  };
  s.transportFailure = false;
  const auto curlFailure = [&s, &failure](CURLcode rc) {
    s.transportFailure = isTransportFailure(rc);
    std::string detail(s.errorBuffer.data());
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    const std::string what = curl_easy_strerror(rc);
    return failure(detail.empty() || detail == what ? common::Error(what)
                                                    : common::Error(what, common::Error(detail)));
  };
  // Redirects are followed here, not by libcurl, which has no way to refuse
  // one redirect: only to the request's own scheme, host and port, so neither
  // the token nor a payload with its password goes anywhere else, and no other
  // server's answer is taken for the Gitea server's.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s.callTimeoutSeconds);
  const bool isPost = s.method == "POST";
  for (int redirects = 0;; ++redirects) {
    s.status = 0;
    s.headersComplete = false;
    s.sends = 0;
    s.received.clear();
    s.keepFailed = false;
    s.stalled = false;
    s.lastByte = std::chrono::steady_clock::now();
    s.tcpChecked = s.lastByte;
    s.tcpBytes = tcpBytesMoved();
    s.errorBuffer[0] = '\0';
    if (s.callTimeoutSeconds > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // What is left of the call's time, at least 1 ms: 0 would mean no limit.
      const long ms = std::max<long>(static_cast<long>(left.count()), 1L);
      const CURLcode set = curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
      if (set != CURLE_OK) return curlFailure(set);
    }
    serverEndedAConnection = false;
    performing = &s;
    const CURLcode rc = curl_easy_perform(h);
    performing = nullptr;
    unmaskAfterLookup();
    if (rc == CURLE_ABORTED_BY_CALLBACK && s.stalled) {
      s.transportFailure = true;
      // Worded as libcurl words its own low-speed limit.
      return failure(common::Error(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT),
                                   common::Error("Operation too slow. Less than 1 bytes/sec transferred the last " +
                                                 std::to_string(s.stallTimeoutSeconds) + " seconds")));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // An answer is there once its status line and all its headers are; a
    // failure while reading the body is ignored and what was read is used.
    // libcurl itself takes a connection closed after the status line for a
    // whole answer.
    if (!s.headersComplete || status < 200) {
      // Only an end of the connection is worded as one: a head that grew
      // past libcurl's limit or a run of interim answers is libcurl's own
      // failure, with its reason.
      // (libcurl 8 with OpenSSL 3 reports a server that hung up inside a
      // head without closing TLS as a receive error, as libcurl 7 does a head
      // too large; one that hung up before a byte of a head is libcurl's own
      // failure, as ever.)
      const bool hungUpInHead = rc == CURLE_RECV_ERROR && serverEndedAConnection && status > 0;
      if (rc == CURLE_OK || rc == CURLE_PARTIAL_FILE || hungUpInHead) {
        return failure(common::Error("connection closed before the end of the answer's headers"));
      }
      return curlFailure(rc);
    }
    if (rc != CURLE_OK && !isBodyReadFailure(rc)) return curlFailure(rc);

    char* location = nullptr;
    // A POST is never turned into a GET: the GET's answer would be taken for
    // the creation's.
    const bool turnsIntoGet = isPost && status != 307 && status != 308;
    if (!isFollowedRedirect(status) || turnsIntoGet ||
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr ||
        !sameOrigin(s.url, location)) {
      return GiteaResponse{status, std::move(s.received), s.sends, redirects > 0 || isFollowedRedirect(status)};
    }
    if (redirects == kMaxRedirects) {
      return failure(common::Error("stopped after " + std::to_string(kMaxRedirects) + " redirects"));
    }
    s.hopUrl = location;
    // A 307 or 308 sends the same method and body again; a GET stays a GET.
    const CURLcode set = curl_easy_setopt(h, CURLOPT_URL, s.hopUrl.c_str());
    if (set != CURLE_OK) return curlFailure(set);
  }
}

common::Result<GiteaRequest> giteaAPIReq(const GiteaClientSettings& settings, std::string_view apiToken,
                                         std::string_view method, std::string_view path,
                                         std::optional<std::string_view> body) {
  auto state = std::make_unique<GiteaRequest::State>();
  state->method = std::string(method);
  state->url = settings.basePath + std::string(path);
  state->body = std::string(body.value_or(std::string_view()));
  state->callTimeoutSeconds = settings.callTimeoutSeconds;
  state->stallTimeoutSeconds = settings.stallTimeoutSeconds;

  const bool isGet = method == "GET";
  if (!isGet && method != "POST") {
    return common::fail(common::Error("unsupported HTTP method \"" + state->method + "\""));
  }
  if (isGet && !state->body.empty()) return common::fail(common::Error("a GET request carries no body"));
  if (auto err = checkUrl(state->url)) return common::fail(*err);
  if (!tokenFitsHeader(apiToken)) return common::fail(common::Error("API token contains a control character"));

  const std::string setupFailed = "set up HTTP request " + state->method + " " + state->url;
  CURLSH* share = processShare();
  if (share == nullptr) return common::fail(common::Error(setupFailed, common::Error("curl_share_init failed")));
  state->easy.reset(newHandle());
  if (!state->easy) return common::fail(common::Error(setupFailed, common::Error("curl_easy_init failed")));
  for (const std::string& line : {"Authorization: token " + std::string(apiToken),
                                  std::string("Content-Type: application/json")}) {
    curl_slist* list = curl_slist_append(state->headers.get(), line.c_str());
    if (list == nullptr) return common::fail(common::Error(setupFailed, common::Error("out of memory")));
    (void)state->headers.release();
    state->headers.reset(list);
  }

  CURL* h = state->easy.get();
  Options opt(h);
  opt.set(CURLOPT_URL, state->url.c_str());
  opt.set(CURLOPT_SHARE, share);
  opt.set(CURLOPT_HTTPHEADER, state->headers.get());
  // Plain HTTP would expose the token; redirects may not leave HTTPS either.
  opt.set(CURLOPT_PROTOCOLS_STR, "https");
  opt.set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Redirects (Gitea answers a renamed account's old login with one to the
  // new login) are followed by send() itself.
  opt.set(CURLOPT_FOLLOWLOCATION, 0L);
  opt.set(CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  opt.set(CURLOPT_CLOSESOCKETFUNCTION, &closeSocket);
  opt.set(CURLOPT_SSL_VERIFYPEER, 1L);
  opt.set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.caFile.empty()) {
    opt.set(CURLOPT_CAINFO, settings.caFile.c_str());
    opt.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  // A dead or stuck server must not hang the run: the connect limit here, the
  // stall limit in onProgress, the limit of a whole call in send().
  opt.set(CURLOPT_CONNECTTIMEOUT, settings.connectTimeoutSeconds);
  // A name lookup stuck in the resolver thread would otherwise be waited for
  // when the transfer is torn down, long after the connect limit: the thread
  // is left to end on its own instead.
  opt.set(CURLOPT_QUICK_EXIT, 1L);
  opt.set(CURLOPT_RESOLVER_START_FUNCTION, &onResolverStart);
  opt.set(CURLOPT_NOPROGRESS, 0L);
  opt.set(CURLOPT_XFERINFOFUNCTION, &onProgress);
  opt.set(CURLOPT_XFERINFODATA, static_cast<void*>(state.get()));
  // The command ignores SIGPIPE for good; libcurl must not flip the
  // process-wide disposition around its calls.
  opt.set(CURLOPT_NOSIGNAL, 1L);
  opt.set(CURLOPT_ERRORBUFFER, state->errorBuffer.data());
  opt.set(CURLOPT_WRITEFUNCTION, &onBody);
  opt.set(CURLOPT_WRITEDATA, static_cast<void*>(state.get()));
  opt.set(CURLOPT_HEADERFUNCTION, &onHeader);
  opt.set(CURLOPT_HEADERDATA, static_cast<void*>(state.get()));
  // Only for counting the requests that go out; nothing is printed.
  opt.set(CURLOPT_DEBUGFUNCTION, &onDebug);
  opt.set(CURLOPT_DEBUGDATA, static_cast<void*>(state.get()));
  opt.set(CURLOPT_VERBOSE, 1L);
  if (isGet) {
    opt.set(CURLOPT_HTTPGET, 1L);
  } else {
    // POSTFIELDS, not a custom method: the body goes with its exact length, and
    // a 301/302/303 turns the request into a GET as it should.
    opt.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(state->body.size()));
    opt.set(CURLOPT_POSTFIELDS, state->body.data());
  }
  if (opt.result() != CURLE_OK) {
    return common::fail(common::Error(setupFailed, common::Error(curl_easy_strerror(opt.result()))));
  }
  return GiteaRequest(std::move(state));
}

}  // namespace request
