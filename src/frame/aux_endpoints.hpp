#pragma once
// The small endpoints beside the callback: the test upload ("/upload"), the cross-origin request
// echo ("/dumprequest"), the platform's domain verification file and the landing point after a
// first registration ("/profile_newly_register"). None keeps state; all are safe to run
// concurrently. Each handler is a thin adapter over the pure function below it.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/timefmt.hpp"
#include "httpserver/http_types.hpp"

namespace frame {

// Cookie lifetime of the echo and the landing: 3650 days from the request.
inline constexpr std::chrono::seconds kCookieLifetime{315360000};

// "/upload": saves the first file part of the form field "file" as "/tmp/wechat_tarvo_" + the
// last path component of its file name, and answers with that part's header in the
// "map[Name:[value] ...]" form. Every failure is printed to standard output and answered with
// status 200 (an empty body when the form has no usable "file" part).
boost::asio::awaitable<httpserver::Response> uploadHandler(httpserver::Request& request);

// The directory of uploaded files.
inline constexpr std::string_view kUploadDir = "/tmp";

// The blocking work of uploadHandler, over the spooled body and the request's Content-Type. The
// content goes to a private temporary file in `dir` (mode 0666 before the umask) that is renamed
// onto the target only once the whole form has been read, so the target always holds one whole
// upload and two uploads of one name never mix.
httpserver::Response saveUpload(const std::string& bodyFile, std::string_view contentType,
                                std::string_view dir = kUploadDir);

// dir + "/wechat_tarvo_" + the last component of a client's file name, or "" when that component
// is empty, "." or "..".
std::string uploadTarget(std::string_view fileName, std::string_view dir = kUploadDir);

// "/dumprequest": dumps the request, answers {"status":"OK"} with the cross-origin headers and a
// "username" cookie, then logs each request cookie's name and value on lines of their own.
boost::asio::awaitable<httpserver::Response> dumpRequestHandler(httpserver::Request& request);

// The echo's answer: its six headers, the "username" cookie holding `now` as local time text
// and expiring at `expires`, and the body.
httpserver::Response echoResponse(base::SystemTime expires, base::SystemTime now);

// The domain verification route: "/MP_verify_" + Deploy.DomainVerifyToken + ".txt".
std::string domainVerifyRoute();

// That route: status 200, the token as the body.
boost::asio::awaitable<httpserver::Response> mpDomainAuthSecret(httpserver::Request& request);

// "/profile_newly_register": cookies "username" and "signature", then a 307 redirect to
// Deploy.FrontEndOrigin + "/#pages/charts/chartist-js".
boost::asio::awaitable<httpserver::Response> initialRegistrationHandler(
    httpserver::Request& request);

// The landing's answer to `request`, the cookies expiring at `expires` and "username" holding
// `now` as local time text; a GET also gets a short note linking to the new address.
httpserver::Response registrationResponse(const httpserver::Request& request,
                                          base::SystemTime expires, base::SystemTime now);

}  // namespace frame
