// Each time limit of GiteaClientSettings must reach libcurl as the option
// meant for it: a connect limit taken from the stall setting, say, still
// works against every server the other tests start, only with the wrong
// figure. So this test's build wraps curl_easy_setopt (-Wl,--wrap) and notes
// the value of every limit option the client sets, and wraps
// curl_easy_perform so that nothing goes out: the limits are set by then.
#include <curl/curl.h>

#include <array>
#include <cstdarg>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/config.h"
#include "request/gitea/api.h"

namespace {

// The options that limit how long a transfer or a part of it may take, by
// name, and the last value each was given.
const std::map<CURLoption, std::string> kLimitOptions = {
    {CURLOPT_CONNECTTIMEOUT, "CONNECTTIMEOUT"},   {CURLOPT_CONNECTTIMEOUT_MS, "CONNECTTIMEOUT_MS"},
    {CURLOPT_TIMEOUT, "TIMEOUT"},                 {CURLOPT_TIMEOUT_MS, "TIMEOUT_MS"},
    {CURLOPT_LOW_SPEED_LIMIT, "LOW_SPEED_LIMIT"}, {CURLOPT_LOW_SPEED_TIME, "LOW_SPEED_TIME"},
    {CURLOPT_SERVER_RESPONSE_TIMEOUT, "SERVER_RESPONSE_TIMEOUT"},
};
std::map<CURLoption, long> limitsSet;

}  // namespace

extern "C" {
CURLcode __real_curl_easy_setopt(CURL* handle, CURLoption option, ...);

// The argument's type follows from the option's number (curl.h's
// CURLOPTTYPE_* ranges): a long, a pointer (object, function or blob) or a
// curl_off_t. It is read as that type and handed on as it came.
CURLcode __wrap_curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    const long value = va_arg(args, long);
    if (kLimitOptions.contains(option)) limitsSet[option] = value;
    rc = __real_curl_easy_setopt(handle, option, value);
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = __real_curl_easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    rc = __real_curl_easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

CURLcode __wrap_curl_easy_perform(CURL*) { return CURLE_COULDNT_CONNECT; }
}

namespace request {
namespace {

TEST(GiteaClientLimits, EachLimitReachesLibcurlFromItsOwnSetting) {
  struct Case {
    const char* what;
    const char* method;
    // The limits set over the shipped ones; none: the shipped settings, as
    // defaultGiteaClientSettings() maps the build's to them.
    std::optional<std::array<long, 3>> limits;
    // Each limit option set, and the setting its value came from.
    std::map<std::string, std::string> expected;
  };
  // The settings' values differ, and by whole seconds, so that each value
  // libcurl gets names the setting it came from.
  const std::vector<Case> cases = {
      {"a lookup", "GET", std::array<long, 3>{11, 23, 37}, {{"CONNECTTIMEOUT", "connect"}, {"TIMEOUT_MS", "call"}}},
      {"a creation, the figures turned round", "POST", std::array<long, 3>{37, 11, 23},
       {{"CONNECTTIMEOUT", "connect"}, {"TIMEOUT_MS", "call"}}},
      {"no limit on the whole call", "GET", std::array<long, 3>{11, 23, 0}, {{"CONNECTTIMEOUT", "connect"}}},
      {"the shipped settings", "GET", std::nullopt, {{"CONNECTTIMEOUT", "connect"}, {"TIMEOUT_MS", "call"}}},
  };
  // The build's own figures, which the shipped settings must carry each to
  // its own limit.
  const std::array<long, 3> built = {config::giteaConnectTimeoutSeconds, config::giteaStallTimeoutSeconds,
                                     config::giteaCallTimeoutSeconds};
  // A build may give two limits one figure (a stall limit of 120 s beside
  // the call's 120 s): the shipped settings then cannot tell which setting
  // reached libcurl, and only the other rows can.
  const bool builtDiffer = built[0] != built[1] && built[1] != built[2] && built[0] != built[2];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.limits && !builtDiffer) continue;
    GiteaClientSettings settings = defaultGiteaClientSettings();
    settings.basePath = "https://gitea.invalid/api/v1/";
    const std::array<long, 3> limits = c.limits.value_or(built);
    if (c.limits) {
      settings.connectTimeoutSeconds = limits[0];
      settings.stallTimeoutSeconds = limits[1];
      settings.callTimeoutSeconds = limits[2];
    }
    const std::map<std::string, long> seconds = {{"connect", limits[0]}, {"stall", limits[1]}, {"call", limits[2]}};
    // A value in seconds is a setting's own; one in milliseconds is what is
    // left of a limit, at most the limit itself: the setting with the least
    // value not below it.
    const auto sourceOf = [&seconds](const std::string& option, long value) -> std::string {
      const bool ms = option.ends_with("_MS");
      std::string best = "none (" + std::to_string(value) + ")";
      long bestValue = 0;
      for (const auto& [name, s] : seconds) {
        const bool fits = ms ? s > 0 && s * 1000 >= value : s == value;
        if (fits && (bestValue == 0 || s < bestValue)) {
          best = name;
          bestValue = s;
        }
      }
      return best;
    };

    limitsSet.clear();
    auto req = giteaAPIReq(settings, "t0ken", c.method, "users/ann",
                           std::string_view(c.method) == "POST" ? std::optional<std::string_view>("{}") : std::nullopt);
    ASSERT_TRUE(req) << req.error().text();
    const auto sent = req->send(ResponseBody::discard);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), std::string(c.method) + " https://gitea.invalid/api/v1/users/ann: " +
                                       curl_easy_strerror(CURLE_COULDNT_CONNECT));

    std::map<std::string, std::string> got;
    for (const auto& [option, value] : limitsSet) {
      const std::string& name = kLimitOptions.at(option);
      got[name] = sourceOf(name, value);
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace request
