#pragma once
// The controllers the user saved (host, remark, control port), which one is
// in use, and a cache from host names to resolved addresses. The list lives
// in memory and in the file ./servers: standard Base64 of the JSON
// {"servers":[{"ip","desc","port"}…],"last_change":<index in use>}.
//
// The list, the index in use and the file are guarded together by one lock,
// held for whole operations (a save included); the address cache has its own
// lock. No operation holds both.

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "client-api/utils/record.hpp"
#include "pkg/base/errors.hpp"

namespace tavrel::model {

// One saved controller.
struct Server {
  std::string IP;    // host name or address as the user entered it
  std::string Desc;  // the user's remark
  int Port = 0;      // the control port
  static constexpr auto jsonFields() {
    return std::make_tuple(utils::field("ip", &Server::IP), utils::field("desc", &Server::Desc),
                           utils::field("port", &Server::Port));
  }
  bool operator==(const Server&) const = default;
};

// Loads ./servers into the list (creating it empty and owner-only when missing;
// an existing file of ours that others may read is made owner-only). A file
// that cannot be decoded, or one past kMaxServersFileBytes, leaves the list as
// it was, resets the index in use to 0 and returns the error ("base64 decode:
// …", "json unmarshal: …" or "servers file too large: …").
errs::MaybeError InitVars();

// Saves the list and the index in use. The file is replaced whole: it is
// written to a temporary file that is then renamed over it.
errs::MaybeError SyncVars();

// The list; loaded first when it is empty (a load error comes with an empty list).
errs::Result<std::vector<Server>> GetServer();

// What one local peer can make the list hold: far above any real list (a few
// controllers, a host name of at most 253 bytes, a short remark), low enough
// that a save and a load stay quick. Lengths are in bytes of UTF-8.
inline constexpr std::size_t kMaxServers = 200;
inline constexpr std::size_t kMaxServerIPBytes = 1024;
inline constexpr std::size_t kMaxServerDescBytes = 1024;
// A saved file past this size is not read ("servers file too large"): the
// bounds above keep any list this program writes well below it.
inline constexpr std::size_t kMaxServersFileBytes = 8u << 20;

// Appends a controller (no duplicate test) and saves. A list already holding
// kMaxServers entries, or a field past its bound, is refused with its error
// ("server list full: …", "server ip too long: …", "server desc too long: …")
// and nothing changes.
errs::MaybeError AddServer(const std::string& ip, const std::string& desc, int port);

// Removes the entry at `idx` and saves: true, or false with the save error. An
// index outside the list changes nothing: false, no error. The index in use is
// not adjusted.
errs::Result<bool> DelServer(int idx);

// Replaces the entry at `idx` and saves; results as DelServer. A field past its
// bound is refused as in AddServer (false with the error), nothing changed.
errs::Result<bool> EditServer(int idx, const std::string& ip, const std::string& desc, int port);

// Makes the first entry with exactly this host text and port the one in use,
// appending it when absent. Nothing is saved. A host text past its bound, or
// a new entry for a full list, is refused as AddServer refuses it and
// changes nothing.
errs::MaybeError SyncServer(const std::string& ip, int port);

// The controller in use: its cached address (or its host text) and its port;
// ("", 0) when the index in use names no entry.
std::pair<std::string, int> GetUseServer();

void SetDomain2IPMap(const std::string& host, const std::string& address);
// The cached address of `host`, or an empty text.
std::string GetDomain2IPMap(const std::string& host);

namespace detail {
// Points the package at another file and forgets all state (tests only).
void resetServersForTest(std::filesystem::path file);
}  // namespace detail

}  // namespace tavrel::model
