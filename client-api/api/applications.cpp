/*
 * Turns controller replies into typed application lists and compares each freshly fetched list
 * with the previous one held in process-wide state. ApplicationList fetches a page,
 * getApplicationAll calls it twice to build a map by id, and initApplicationInfo and
 * ApplicationUpgrade both store that map. Maps are immutable once stored, so the lock covers just
 * the pointer swap or copy and is never held across a co_await.
 */
#include "client-api/api/applications.hpp"

#include <algorithm>
#include <climits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "client-api/internal/clients/requests_apps.hpp"
#include "client-api/utils/glog/glog.hpp"
#include "client-api/utils/text.hpp"
#include "pkg/wirelace/utils/maps/maps.hpp"

namespace tavrel::api {
namespace {

// The snapshot is one shared reference, swapped whole; readers take it once.
struct AppState {
  std::mutex snapshotLock;
  Snapshot snapshot;
};

AppState& state() {
  static AppState s;
  return s;
}

void setSnapshot(Snapshot next) {
  std::lock_guard lock(state().snapshotLock);
  state().snapshot = std::move(next);
}

// Reads one element of a controller list into `out` through its JSON form.
template <class R>
errs::MaybeError fromElement(const types::Any& element, R& out) {
  // The Map writer gives the element its JSON form; wrapping it lets any kind
  // of element through, so a non-object element fails in the decoder with
  // a message naming its type.
  const auto text = maps::Map{{"v", element}}.AsJSON();
  // With exceptions off, bad text yields a discarded value, so it becomes a returned error instead
  // of reaching the caller's catch.
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (text.empty() || json.is_discarded()) return errs::Error("application element has no JSON form");
  return utils::StructToPB(json["v"], out);
}

// Saturates instead of wrapping: a total of 3000000000 becomes 2147483647, not a negative page
// size.
int clampToInt(std::int64_t n) {
  return static_cast<int>(std::clamp<std::int64_t>(n, INT_MIN, INT_MAX));
}

}  // namespace

asio::awaitable<ListResult> ApplicationList(std::string name, int size, int page) {
  try {
    auto reply = co_await clients::ApplicationList(utils::Unicode2utf8(name), size, page);
    if (reply.errors.user) {
      co_return ListResult{std::nullopt, {errs::wrap("get application list error", *reply.errors.user), reply.errors.detail}};
    }
    ListResp resp;
    resp.Total = reply.value.GetInt("total");
    for (const auto& element : reply.value.GetSlice("applications")) {
      Application app;
      // One element that fails to convert drops the whole page; no partial list is returned.
      if (auto e = fromElement(element, app)) co_return ListResult{std::nullopt, {*e, std::nullopt}};
      resp.Applications.push_back(std::move(app));
    }
    co_return ListResult{std::move(resp), {}};
  } catch (const std::exception& fault) {
    glog::Glog.Error("recover: {}", fault.what());
  }
  // After a caught exception both resp and errors are empty, so callers must test resp to detect
  // failure.
  co_return ListResult{};
}

asio::awaitable<OptionResult> ApplicationOption() {
  try {
    auto reply = co_await clients::ApplicationOption();
    if (!reply.ok()) co_return OptionResult{std::nullopt, errs::wrap("get application options error", reply.error())};
    OptionResp resp;
    // The controller's key is "applications", while OptionResp writes the same list out as "apps".
    for (const auto& element : reply->GetSlice("applications")) {
      App app;
      if (auto e = fromElement(element, app)) co_return OptionResult{std::nullopt, *e};
      resp.Apps.push_back(std::move(app));
    }
    co_return OptionResult{std::move(resp), std::nullopt};
  } catch (const std::exception& fault) {
    glog::Glog.Error("recover: {}", fault.what());
  }
  co_return OptionResult{};
}

asio::awaitable<UpgradeResult> ApplicationUpgrade() {
  try {
    auto fetched = co_await detail::getApplicationAll();
    if (!fetched.apps) co_return UpgradeResult{"", "", fetched.errors};

    auto next = std::make_shared<const ApplicationMap>(std::move(*fetched.apps));
    // Whichever way this returns (a fault included), the fetched list is the
    // snapshot afterwards, so one change is reported once.
    struct Replace {
      // Constructed only after a successful fetch, so the early return above leaves the old
      // snapshot in place. Its destructor runs after the co_return value is built.
      Snapshot next;
      ~Replace() { setSnapshot(std::move(next)); }
    } replace{next};

    // Holding this reference keeps the old map alive during the comparison, even if another call
    // swaps the snapshot.
    const auto before = detail::snapshot();
    // A null snapshot skips the comparison, but an empty map does not: there, any fetched
    // application counts as "add".
    if (before) {
      // Additions and changes take precedence over removals. With ids {1, 2} before and {1, 3}
      // now, 3 is reported as "add" and the loss of 2 goes unreported, since the new map replaces
      // the old. Map order decides between several candidates.
      for (const auto& [id, app] : *next) {
        auto old = before->find(id);
        if (old == before->end()) co_return UpgradeResult{"add", app.Name, {}};
        if (old->second.SourceIp != app.SourceIp || old->second.EnableLog != app.EnableLog)
          co_return UpgradeResult{"upgrade", app.Name, {}};
      }
      for (const auto& [id, app] : *before) {
        if (!next->contains(id)) co_return UpgradeResult{"delete", app.Name, {}};
      }
    }
    co_return UpgradeResult{"normal", "", {}};
  } catch (const std::exception& fault) {
    glog::Glog.Error("recover: {}", fault.what());
  }
  co_return UpgradeResult{"normal", "", {}};
}

namespace detail {

asio::awaitable<AllResult> getApplicationAll() {
  glog::Glog.Debug("into getApplicationAll()");
  AllResult out;
  auto first = co_await ApplicationList("", 1, 1);
  if (!first.resp) {
    out.errors = first.errors;
  } else {
    auto all = co_await ApplicationList("", clampToInt(first.resp->Total), 1);
    if (!all.resp) {
      out.errors = all.errors;
    } else {
      ApplicationMap apps;
      // The id is read before the assignment moves the record. If an id repeats, the last record
      // wins.
      for (auto& app : all.resp->Applications) apps[app.Id] = std::move(app);
      out.apps = std::move(apps);
    }
  }
  if (out.errors.user) glog::Glog.Error("errMsg: {}", out.errors.user->message());
  if (out.errors.detail) glog::Glog.Error("errMsg: {}", out.errors.detail->message());
  glog::Glog.Debug("out getApplicationAll()");
  co_return out;
}

asio::awaitable<errs::Errors2> initApplicationInfo() {
  auto all = co_await getApplicationAll();
  if (!all.apps) {
    // The user error can be unset here, when ApplicationList caught an exception, hence the empty
    // fallback.
    glog::Glog.Error("call getApplicationAll() error: {}", all.errors.user ? all.errors.user->message() : "");
    co_return all.errors;
  }
  setSnapshot(std::make_shared<const ApplicationMap>(std::move(*all.apps)));
  co_return errs::Errors2{};
}

// Returns a copy of the pointer, so the caller reads the map without the lock.
Snapshot snapshot() {
  std::lock_guard lock(state().snapshotLock);
  return state().snapshot;
}

void resetSnapshotForTest() { setSnapshot(nullptr); }

}  // namespace detail

}  // namespace tavrel::api
