#pragma once
// The applications the controller publishes to the user. A snapshot of all
// of them is taken after login; ApplicationUpgrade fetches them again, reports
// one change that matters to the tunnel (added, new source address or log
// switch, removed) and keeps the new list as the snapshot.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "client-api/utils/record.hpp"
#include "pkg/base/asio.hpp"
#include "pkg/base/errors.hpp"

namespace tavrel::api {

struct Account {
  std::int64_t Id = 0;
  std::string Name;
  std::string LoginUrl;
  static constexpr auto jsonFields() {
    return std::make_tuple(utils::field("id", &Account::Id), utils::field("name", &Account::Name),
                           utils::field("loginUrl", &Account::LoginUrl));
  }
};

struct Application {
  std::int64_t Id = 0;
  std::string Name;
  std::string Logo;
  std::string Address;
  std::string SourceIp;  // the address the tunnel routes for this application
  std::vector<Account> Accounts;
  std::vector<std::string> Tags;
  bool EnableLog = false;
  bool IsLike = false;  // the user's favourite
  static constexpr auto jsonFields() {
    return std::make_tuple(utils::field("id", &Application::Id), utils::field("name", &Application::Name),
                           utils::field("logo", &Application::Logo), utils::field("address", &Application::Address),
                           utils::field("sourceIp", &Application::SourceIp),
                           utils::field("accounts", &Application::Accounts), utils::field("tags", &Application::Tags),
                           utils::field("enableLog", &Application::EnableLog),
                           utils::field("isLike", &Application::IsLike));
  }
};

struct ListResp {
  std::int64_t Total = 0;
  std::vector<Application> Applications;
};

struct App {
  std::int64_t Id = 0;
  std::string Name;
  static constexpr auto jsonFields() {
    return std::make_tuple(utils::field("id", &App::Id), utils::field("name", &App::Name));
  }
};

// Reply data of ApplicationOption: {"apps": [{"id", "name"}]}.
struct OptionResp {
  std::vector<App> Apps;
  static constexpr auto jsonFields() { return std::make_tuple(utils::field("apps", &OptionResp::Apps)); }
};

// Applications by id. A snapshot is never changed once built.
using ApplicationMap = std::unordered_map<std::int64_t, Application>;
using Snapshot = std::shared_ptr<const ApplicationMap>;

struct ListResult {
  std::optional<ListResp> resp;
  errs::Errors2 errors;
};

// One page of the user's applications; `name` has its "\u" escapes turned
// into characters first. A request failure is wrapped with
// "get application list error" (its detail unchanged); an element that is no
// application gives the conversion error alone.
asio::awaitable<ListResult> ApplicationList(std::string name, int size, int page);

struct UpgradeResult {
  std::string opt;  // "add", "upgrade", "delete", "normal"; empty on failure
  std::string name;
  errs::Errors2 errors;
};

// Fetches every application and reports at most one change against the
// snapshot; the fetched list becomes the snapshot whatever was reported. A
// failed fetch leaves the snapshot and reports ("", "") with its errors.
asio::awaitable<UpgradeResult> ApplicationUpgrade();

struct OptionResult {
  std::optional<OptionResp> resp;
  errs::MaybeError error;
};

// Every application's id and name; a request failure is wrapped with
// "get application options error".
asio::awaitable<OptionResult> ApplicationOption();

namespace detail {

struct AllResult {
  std::optional<ApplicationMap> apps;
  errs::Errors2 errors;
};

// Every application in two requests: a one-element page to learn the total,
// then one page holding all of them.
asio::awaitable<AllResult> getApplicationAll();

// Takes the snapshot (after login). A failure leaves the old snapshot.
asio::awaitable<errs::Errors2> initApplicationInfo();

// The snapshot in force, null before the first one.
Snapshot snapshot();
// Forgets the snapshot (tests only).
void resetSnapshotForTest();

}  // namespace detail

}  // namespace tavrel::api
