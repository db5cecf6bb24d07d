/*
 * Turns the request path into an attachment id, awaits the file name for it, then builds the
 * response on the blocking pool.
 */
#include "frame/crm_route.hpp"

#include <string>
#include <string_view>

#include "base/worker_pool.hpp"
#include "crm/crm_attachment.hpp"
#include "httpserver/responses.hpp"
#include "httpserver/static_files.hpp"

namespace frame {

using httpserver::Request;
using httpserver::Response;
using httpserver::response404Handler;
using httpserver::serveFile;

boost::asio::awaitable<Response> crmAttachmentHandler(Request& request) {
  constexpr std::string_view kPrefix = "/crmfiles/";
  std::string_view path = request.path;
  // rfind at position 0 tests just the start: "/crmfiles/abc" gives "abc", a path without the
  // prefix an empty id.
  std::string id(path.substr(path.rfind(kPrefix, 0) == 0 ? kPrefix.size() : path.size()));
  const Request& req = request;
  std::string file = co_await crm::cachedAttachmentForAsync(std::move(id));
  // The job refers to req, so request must outlive it.
  auto job = [&req, file = std::move(file)] {
    return file.empty() ? response404Handler() : serveFile(req, file);
  };
  co_return co_await base::runBlocking(base::blockingPool(), std::move(job));
}

}  // namespace frame
