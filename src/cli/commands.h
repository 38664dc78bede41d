#pragma once
// The handlers the subcommand table points to; each takes the arguments
// after its name and returns the exit status.

#include <string>
#include <vector>

// cli/cards.cc
int bm_cli_cards(const std::vector<std::string>& args);
int bm_cli_show(const std::vector<std::string>& args);
int bm_cli_post(const std::vector<std::string>& args);

// cli/locks.cc
int bm_cli_locks(const std::vector<std::string>& args);
int bm_cli_lock(const std::vector<std::string>& args);
int bm_cli_release(const std::vector<std::string>& args);

// cli/status.cc
int bm_cli_status(const std::vector<std::string>& args);

// cli/inbox.cc
int bm_cli_inbox(const std::vector<std::string>& args);

// cli/sessions.cc
int bm_cli_sessions(const std::vector<std::string>& args);
