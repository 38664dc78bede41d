#pragma once
// The team hub's settings, kept in the data directory (hub.json, mode
// 0600), and the names the team's stream, subjects and buckets take.
//
// Names on the hub are made from the team's name by one fixed rule (its
// letters and digits in lower case, every other character as "_", at most
// 24 of them, then "-" and eight hexadecimal digits of a digest of the
// whole name), never from the name itself: two teams whose names differ
// only in punctuation get different names, and nothing a user types can
// reach the subject grammar.

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "store/json.h"

struct HubSettings {
  std::vector<std::string> urls;  // nats://host:port or tls://host:port
  std::string team = "default";
  std::string creds_file;     // a NATS credential file, or ""
  std::string user;           // with password: user and password, or ""
  std::string password;       // never printed, logged or answered
  std::string password_file;  // where the password was read from
  std::string ca_file;        // the hub's authority, pinned, or ""
  bool plain = false;         // a plain URL to another host was allowed
};

// The URLs of "URL[,URL...]"; the error names the first that is not
// nats://HOST:PORT or tls://HOST:PORT.
Result<std::vector<std::string>> bm_hub_parse_urls(const std::string& text);

// Whether the URL's host is this machine's loopback (127.0.0.0/8, ::1,
// localhost).
bool bm_hub_url_is_loopback(const std::string& url);

// The first URL that would carry credentials in clear to another machine:
// a nats:// URL whose host is not loopback. nullopt when there is none.
std::optional<std::string> bm_hub_plain_remote_url(const std::vector<std::string>& urls);

// Whether a team name may be used: 1 to 64 bytes, no control characters.
bool bm_hub_team_name_valid(const std::string& team);

// The team's token in hub names (see above).
std::string bm_team_token(const std::string& team);
std::string bm_team_stream(const std::string& team);
std::string bm_team_subject(const std::string& team, const std::string& machine);
std::string bm_team_subjects(const std::string& team);  // all of the team's card subjects
std::string bm_team_machines_bucket(const std::string& team);
std::string bm_team_sessions_bucket(const std::string& team);
std::string bm_team_locks_bucket(const std::string& team);
std::string bm_team_consumer(const std::string& machine);

// The settings, or nullopt when this machine has not joined. Takes the
// state lock.
Result<std::optional<HubSettings>> bm_hub_settings_read();
// Stores the settings (mode 0600). Takes the state lock.
Status bm_hub_settings_write(const HubSettings& settings);
// Forgets the settings; false when there were none. The outbox goes too:
// its cards were for the hub left; and so does the copy of the team's
// locks, which no longer bind this machine. Takes the state lock.
Result<bool> bm_hub_settings_remove();

// The settings as stored, and back.
Json bm_hub_settings_to_json(const HubSettings& settings);
HubSettings bm_hub_settings_from_json(const Json& value);
