#pragma once
// What the route table (App::endpoints) says about a request before the library routes it, and
// the reading of a routed request's body.
#include <httplib.h>

#include <string>
#include <vector>

namespace fenra {

struct App;

// The methods that have a route for `path`, in the order GET, HEAD, POST, PUT, PATCH, DELETE;
// a GET route serves HEAD too, and the static folder counts as a GET route.
std::vector<std::string> allowed_methods(const App& app, const std::string& path);

// For a request that no route of its method takes, sets the answer and gives true: 405 with an
// Allow header when the path has routes of other methods; a 308 redirect (which keeps the method
// and the body) to the path with a closing slash when that path has a route for the method;
// otherwise 404. Gives false, leaving `res` alone, when a route takes the request.
bool answer_unrouted(const App& app, const httplib::Request& req, httplib::Response& res);

// Whether the request says it carries a body (a Content-Length above 0, or a Transfer-Encoding).
bool has_body(const httplib::Request& req);

// Reads a routed request's body into req.body, its form fields (URL-encoded, or the parts of
// multipart/form-data that are no files) into req.params after those of the query, and its
// multipart parts into req.files. A request with neither Content-Length nor Transfer-Encoding
// has no body. Gives false with res.status 400 or 413 when the body cannot be read.
bool read_body(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);

}  // namespace fenra
