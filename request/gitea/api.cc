#include "request/gitea/api.h"

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <new>
#include <utility>

#include "common/config.h"
#include "common/output.h"
#include "request/gitea/debug_quote.h"
#include "request/gitea/password.h"
#include "request/gitea/payload.h"

namespace request {
namespace {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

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

GiteaClientSettings& currentSettings() {
  static GiteaClientSettings settings = defaultGiteaClientSettings();
  return settings;
}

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

// Every byte but the unreserved ones as %XX, so that nothing in a login can end
// the path segment or start a query or fragment.
std::string pathSegment(std::string_view text) {
  constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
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
  bool keepBody = false;
  // Set once the blank line after the final answer's headers has arrived.
  bool headersComplete = false;
  std::string received;
  // Last, so that it goes first: it points at the members above.
  CurlEasy easy;
};

namespace {

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* state = static_cast<GiteaRequest::State*>(userdata);
  const size_t n = size * count;
  if (state->keepBody) {
    try {
      state->received.append(data, n);
    } catch (const std::bad_alloc&) {
      return 0;  // Makes libcurl end the transfer with a write error.
    }
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* state = static_cast<GiteaRequest::State*>(userdata);
  const size_t n = size * count;
  const std::string_view line(data, n);
  // Each answer of a followed redirect starts with its own status line.
  if (line.starts_with("HTTP/")) {
    state->headersComplete = false;
  } else if (line == "\r\n" || line == "\n") {
    state->headersComplete = true;
  }
  return n;
}

bool isBodyReadFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_WRITE_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
      return true;
    default:
      return false;
  }
}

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

GiteaClientSettings defaultGiteaClientSettings() {
  GiteaClientSettings settings;
  settings.basePath = "https://" + std::string(config::giteaHost) + "/api/v1/";
  settings.connectTimeoutSeconds = config::giteaConnectTimeoutSeconds;
  settings.stallTimeoutSeconds = config::giteaStallTimeoutSeconds;
  return settings;
}

void setGiteaClientSettingsForTesting(GiteaClientSettings settings) { currentSettings() = std::move(settings); }

GiteaRequest::GiteaRequest(std::unique_ptr<State> state) : state_(std::move(state)) {}
GiteaRequest::GiteaRequest(GiteaRequest&&) noexcept = default;
GiteaRequest& GiteaRequest::operator=(GiteaRequest&&) noexcept = default;
GiteaRequest::~GiteaRequest() = default;

const std::string& GiteaRequest::method() const { return state_->method; }
const std::string& GiteaRequest::url() const { return state_->url; }

common::Result<GiteaResponse> GiteaRequest::send(ResponseBody body) {
  State& s = *state_;
  s.keepBody = body == ResponseBody::keep;
  s.headersComplete = false;
  s.received.clear();
  s.errorBuffer[0] = '\0';
  const CURLcode rc = curl_easy_perform(s.easy.get());
  long status = 0;
  curl_easy_getinfo(s.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  // Once the final status and headers are in, the server has answered; a
  // failure while reading the body is ignored and what was read is used.
  if (rc != CURLE_OK && !(isBodyReadFailure(rc) && s.headersComplete && status >= 200)) {
    std::string detail(s.errorBuffer.data());
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    const std::string what = curl_easy_strerror(rc);
    common::Error cause = detail.empty() || detail == what ? common::Error(what)
                                                           : common::Error(what, common::Error(detail));
    return common::fail(common::Error(s.method + " " + s.url, std::move(cause)));
  }
  return GiteaResponse{status, std::move(s.received)};
}

common::Result<GiteaRequest> giteaAPIReq(std::string_view apiToken, std::string_view method, std::string_view path,
                                         std::optional<std::string_view> body) {
  const GiteaClientSettings& settings = currentSettings();
  auto state = std::make_unique<GiteaRequest::State>();
  state->method = std::string(method);
  state->url = settings.basePath + std::string(path);
  state->body = std::string(body.value_or(std::string_view()));

  const bool isGet = method == "GET";
  if (!isGet && method != "POST") {
    return common::fail(common::Error("unsupported HTTP method \"" + state->method + "\""));
  }
  if (isGet && !state->body.empty()) return common::fail(common::Error("a GET request carries no body"));
  if (auto err = checkUrl(state->url)) return common::fail(*err);
  for (char c : apiToken) {
    // A line break would end the header early and let the rest of the token
    // be read as headers of its own.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return common::fail(common::Error("API token contains a control character"));
  }

  const std::string setupFailed = "set up HTTP request " + state->method + " " + state->url;
  CURLSH* share = processShare();
  if (share == nullptr) return common::fail(common::Error(setupFailed, common::Error("curl_share_init failed")));
  state->easy.reset(curl_easy_init());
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
  // Gitea answers a renamed account's old login with a redirect to the new one.
  // libcurl keeps the Authorization header for the original host and port only
  // (CURLOPT_UNRESTRICTED_AUTH is never set).
  opt.set(CURLOPT_FOLLOWLOCATION, 1L);
  opt.set(CURLOPT_MAXREDIRS, 10L);
  opt.set(CURLOPT_SSL_VERIFYPEER, 1L);
  opt.set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.caFile.empty()) {
    opt.set(CURLOPT_CAINFO, settings.caFile.c_str());
    opt.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  // A dead or stuck server must not hang the run.
  opt.set(CURLOPT_CONNECTTIMEOUT, settings.connectTimeoutSeconds);
  opt.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  opt.set(CURLOPT_LOW_SPEED_TIME, settings.stallTimeoutSeconds);
  // The mail writer thread relies on SIGPIPE staying ignored; libcurl must not
  // flip the process-wide disposition around its calls.
  opt.set(CURLOPT_NOSIGNAL, 1L);
  opt.set(CURLOPT_ERRORBUFFER, state->errorBuffer.data());
  opt.set(CURLOPT_WRITEFUNCTION, &onBody);
  opt.set(CURLOPT_WRITEDATA, static_cast<void*>(state.get()));
  opt.set(CURLOPT_HEADERFUNCTION, &onHeader);
  opt.set(CURLOPT_HEADERDATA, static_cast<void*>(state.get()));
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

common::Result<bool> giteaUserExists(const std::string& apiToken, const std::string& username) {
  auto req = giteaAPIReq(apiToken, "GET", "users/" + pathSegment(username));
  if (!req) return common::fail(req.error());
  auto resp = req->send(ResponseBody::discard);
  if (!resp) return common::fail(resp.error());
  if (resp->status == 200) return true;
  if (resp->status == 404) return false;
  return common::fail(common::Error("unexpected response code: " + std::to_string(resp->status)));
}

common::Result<std::string> createGiteaUser(const std::string& apiToken, const std::string& username) {
  // Made before anything is sent; lost if the creation fails.
  auto password = genGiteaPassword();
  if (!password) return common::fail(common::Error("generate password", password.error()));
  const std::string payload = encodeCreatePayload(username, *password);
  auto req = giteaAPIReq(apiToken, "POST", "admin/users", payload);
  if (!req) return common::fail(req.error());
  auto resp = req->send(ResponseBody::keep);
  if (!resp) return common::fail(resp.error());
  if (resp->status == 201) return std::move(*password);
  common::writeStdout("DBG " + quoteDebug(resp->body) + "\n");
  return common::fail(
      common::Error("failed to create user for " + username + "; error code " + std::to_string(resp->status)));
}

}  // namespace request
