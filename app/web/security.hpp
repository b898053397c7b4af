#pragma once
// Refusals for a server without login that any web page the user visits could reach.
#include <string>

#include <httplib.h>

namespace fenra {

// True when the Host header names this server: 127.0.0.1 or localhost with the server's port
// (a DNS-rebinding page carries its own host name).
bool host_allowed(const httplib::Request& req, int port);
// True unless a state-changing request (POST, PUT, PATCH, DELETE) carries an Origin, or
// failing that a Referer, of another origin (cross-site request forgery). Requests without
// either come from programs, not from pages, and pass.
bool origin_allowed(const httplib::Request& req, int port);

}  // namespace fenra
