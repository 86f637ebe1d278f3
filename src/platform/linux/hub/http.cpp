/*
 * Runs the hub client's HEAD and GET requests on one libcurl handle. prepare() wipes the options
 * of the request before and sets the shared ones, head() or get() adds its own, and finish() turns
 * libcurl's code and error text into an HttpResult. head() walks relative redirects itself, so
 * that it can stop at one leading elsewhere and return its headers; get() leaves redirects to
 * libcurl and passes the body through receiveBody() to a Receiver. Both share the handle and
 * error_, so one Http serves one request at a time.
 */
#include "platform/linux/hub/http.h"

#include <cstdio>

namespace hub::detail {
namespace {

// Ten redirects allow up to eleven requests; the eleventh answer is returned as it is, even if it
// redirects again.
constexpr int kMostRelativeRedirects = 10;

void ensureCurlInitialised() {
  // Done once, before any handle exists; the result is immutable afterwards.
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  // The code is remembered, so after a failed start each later call throws as well instead of
  // trying again.
  if (initialised != CURLE_OK)
    throw HubError("the download library could not start: " + std::string(curl_easy_strerror(initialised)));
}

// ASCII only, whatever locale the tool runs in.
std::string lowerCase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::optional<std::string> responseHeader(CURL* curl, const char* name) {
  curl_header* header = nullptr;
  // Index 0 takes the first header of that name, -1 the last request of a redirect chain. The
  // value is copied because libcurl owns the struct.
  if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header) return std::nullopt;
  return std::string(header->value);
}

// A Location with neither a scheme nor a host: the hub's way of pointing at a renamed model.
bool isRelative(const std::string& location) {
  if (location.starts_with("//")) return false;
  const auto colon = location.find(':');
  // A colon marks a scheme only before the first '/', '?' or '#': "x:y" has one, "/a:b" has none,
  // as its '/' comes first.
  return colon == std::string::npos || location.find_first_of("/?#") < colon;
}

// Setting a URL on a handle that already holds one resolves it against the first: base path /a/b
// with location /c/d keeps the host and gives /c/d.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  CurlUrl url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  CurlString owned(text);
  return std::string(owned.get());
}

std::optional<std::uint64_t> rangeStart(const std::string& contentRange) {
  unsigned long long start = 0;
  if (std::sscanf(contentRange.c_str(), "bytes %llu-", &start) != 1) return std::nullopt;
  return start;
}

struct GetContext {
  CURL* curl = nullptr;
  Receiver* receiver = nullptr;
  bool begun = false;
};

std::size_t receiveBody(char* data, std::size_t size, std::size_t count, void* opaque) {
  auto& context = *static_cast<GetContext*>(opaque);
  const std::size_t bytes = size * count;
  // begin() waits for the first piece of body, when status and headers are those of the final
  // response.
  if (!context.begun) {
    context.begun = true;
    long status = 0;
    curl_easy_getinfo(context.curl, CURLINFO_RESPONSE_CODE, &status);
    std::optional<std::uint64_t> start;
    if (status == 206) {
      if (auto range = responseHeader(context.curl, "Content-Range")) start = rangeStart(*range);
    }
    if (!context.receiver->begin(status, start)) return CURL_WRITEFUNC_ERROR;
  }
  return context.receiver->write(data, bytes) ? bytes : CURL_WRITEFUNC_ERROR;
}

std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

std::optional<std::string> HeadResponse::header(const std::string& lowerCaseName) const {
  if (auto found = headers.find(lowerCaseName); found != headers.end()) return found->second;
  return std::nullopt;
}

Http::Http(const Settings& settings) : settings_(settings) {
  ensureCurlInitialised();
  curl_.reset(curl_easy_init());
  if (!curl_) throw HubError("the download library could not start (out of memory)");
}

void Http::prepare(const std::string& url) {
  CURL* curl = curl_.get();
  curl_easy_reset(curl);  // keeps the open connections
  // Cleared so that finish() can't report the text of an earlier failure.
  error_[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "pellix-listen/1 libcurl");
  // Without a write function libcurl would print a body to stdout; get() replaces this one.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
  if (settings_.token) {
    // libcurl's own bearer option: unlike a hand-made header, it is never sent on to another host.
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, long(CURLAUTH_BEARER));
    curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, settings_.token->c_str());
  }
}

HttpResult Http::finish(CURLcode code) {
  HttpResult result;
  result.code = code;
  curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &result.status);
  if (code != CURLE_OK) result.message = error_[0] ? std::string(error_) : std::string(curl_easy_strerror(code));
  // Callers put the message in parentheses inside a longer sentence, so a final full stop or
  // newline goes.
  while (!result.message.empty() && (result.message.back() == '\n' || result.message.back() == '.'))
    result.message.pop_back();
  return result;
}

HeadResponse Http::head(const std::string& url) {
  HeadResponse response;
  response.url = url;
  for (int hop = 0;; ++hop) {
    prepare(response.url);
    CURL* curl = curl_.get();
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, long(settings_.etagTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(settings_.etagTimeout.count()));
    static_cast<HttpResult&>(response) = finish(curl_easy_perform(curl));
    // Headers of the hop before must not linger, such as a Location this answer lacks.
    response.headers.clear();
    if (response.code != CURLE_OK) return response;
    for (curl_header* header = nullptr; (header = curl_easy_nextheader(curl, CURLH_HEADER, -1, header)) != nullptr;)
      response.headers[lowerCase(header->name)] = header->value;

    const auto location = response.header("location");
    if (response.status < 300 || response.status >= 400 || !location || !isRelative(*location) ||
        hop == kMostRelativeRedirects)
      return response;
    const auto next = resolve(response.url, *location);
    if (!next) return response;
    response.url = *next;
  }
}

HttpResult Http::get(const std::string& url, std::uint64_t from, Receiver& receiver) {
  prepare(url);
  CURL* curl = curl_.get();
  GetContext context{curl, &receiver, false};
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // A status of 400 or more ends as CURLE_HTTP_RETURNED_ERROR, so an error page isn't handed to
  // the receiver as file content.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(settings_.downloadTimeout.count()));
  // A stall, not a slow line, ends a download: nothing at all for the whole timeout.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(settings_.downloadTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receiveBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &context);
  const std::string range = std::to_string(from) + "-";
  // "100-" asks for byte 100 to the end; from 0 no Range is sent.
  if (from > 0) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  return finish(curl_easy_perform(curl));
}

std::string encodePath(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  // Unsigned, so that a byte from 0x80 up still gives an index of 0 to 15 into kHex; a space
  // (0x20) becomes %20.
  for (unsigned char c : path) {
    if (isUnreserved(c) || c == '/') {
      encoded += char(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return encoded;
}

}  // namespace hub::detail
