#pragma once
// The login operation behind the user interface's login: refuses unknown
// login methods, makes sure LDAP logins are switched on at the controller,
// runs the login exchange, turns the controller's texts into the user's
// texts and reply codes, and after a successful login takes the application
// snapshot that later upgrade checks compare against.

#include <string>

#include "pkg/base/asio.hpp"
#include "pkg/base/errors.hpp"

namespace tavrel::api {

// What a login gives the dispatcher.
struct UserLoginResult {
  int data = 0;         // the login result code (0 success), -1 for a failure here, 1 for a refused method
  int errCode = 0;      // the reply code
  errs::MaybeError err1;  // the user-facing error, none on success
  errs::MaybeError err2;  // the technical detail, none on success
};

// Logs `account` in. `method`: 0 and 1 the built-in account (0 is sent as 1),
// 2 LDAP (checked against the controller's login methods first), above 2
// refused. Never throws: a fault comes back as (-1, 5598, "服务错误，请稍后重试",
// the fault's text). Each login waits up to 30 s; when the snapshot fails
// after a successful login the same login is sent again, up to three times.
asio::awaitable<UserLoginResult> UserLogin(std::string account, std::string password, std::string code,
                                           std::string appVersion, std::string appPlat, int method);

// The account of the last login that got past the device check; empty
// before. Read as one value (the enrolment URI names it).
std::string UserAccount();

}  // namespace tavrel::api
