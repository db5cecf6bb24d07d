/*
 * Fills the router with the application's handlers: the file tree at "/" first, then the callback
 * and the auxiliary endpoints. A route that takes a body names how it is held, in memory or
 * spooled, and the callback's handler keeps only a reference to the account.
 */
#include "frame/routes.hpp"

#include "frame/aux_endpoints.hpp"
#include "frame/crm_route.hpp"
#include "httpserver/static_files.hpp"
#include "intake/callback.hpp"

namespace frame {

using httpserver::inMemoryBody;

void setupRootFileServer(httpserver::Router& routes, const std::string& root) {
  routes.add("/", httpserver::fileServer(root));
}

void setupHTTPHandler(httpserver::Router& r, const message::Account& account) {
  // One line per route.
  r.add(
      "/api",
      [&account](httpserver::Request& request) { return intake::apiV1Main(request, account); },
      inMemoryBody());
  r.add("/upload", uploadHandler, httpserver::spooledBody());
  r.add("/crmfiles/", crmAttachmentHandler);
  r.add("/dumprequest", dumpRequestHandler, inMemoryBody());
  r.add(domainVerifyRoute(), mpDomainAuthSecret);
  r.add("/profile_newly_register", initialRegistrationHandler);
}

}  // namespace frame
