#pragma once
// The "/crmfiles/" route: serves CRM attachments from the local cache, downloading an attachment
// on its first request (see crm/crm_attachment.hpp).
#include <boost/asio/awaitable.hpp>

#include "httpserver/http_types.hpp"

namespace frame {

// Takes the id after "/crmfiles/" in the decoded path; an invalid id or an attachment that
// cannot be had is answered with response404Handler, a cached one with serveFile (content type
// from its bytes, ranges, conditional requests). The download runs on the caller's loop, the
// file work on base::blockingPool().
boost::asio::awaitable<httpserver::Response> crmAttachmentHandler(httpserver::Request& request);

}  // namespace frame
