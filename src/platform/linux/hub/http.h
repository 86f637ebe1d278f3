#pragma once
// The two requests the hub client makes, over one libcurl handle so that its connections are reused.
// Mechanism only: what a status or failure means to the user is decided by the caller.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/linux/hub/handles.h"
#include "platform/linux/hub/hub.h"

namespace hub::detail {

struct HttpResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string message;  // libcurl's words when the transfer failed
};

struct HeadResponse : HttpResult {
  std::string url;                             // after the relative redirects it followed
  std::map<std::string, std::string> headers;  // of the last response, names in lower case
  std::optional<std::string> header(const std::string& lowerCaseName) const;
};

// Takes a GET's body as it arrives.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // The final response's body starts; rangeStart is the first byte of a 206's Content-Range.
  // Returning false stops the transfer.
  virtual bool begin(long status, std::optional<std::uint64_t> rangeStart) = 0;
  virtual bool write(const char* data, std::size_t size) = 0;
};

class Http {
 public:
  explicit Http(const Settings& settings);

  // Follows only relative redirects (a renamed model); a redirect elsewhere is the answer itself,
  // since its headers describe the file.
  HeadResponse head(const std::string& url);

  // Follows every redirect (large files live in storage elsewhere); from > 0 asks for a Range.
  HttpResult get(const std::string& url, std::uint64_t from, Receiver& receiver);

 private:
  void prepare(const std::string& url);
  HttpResult finish(CURLcode code);

  const Settings& settings_;
  CurlHandle curl_;
  char error_[CURL_ERROR_SIZE] = {};
};

// A repository path (owner/name or a file inside a model) with every byte but the unreserved ones and
// '/' percent-encoded.
std::string encodePath(const std::string& path);

}  // namespace hub::detail
