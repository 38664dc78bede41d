#pragma once
// Pairing from the terminal. Each function takes the arguments after the
// subcommand's name (parsed by the shared parser, cli/options.h) and
// returns the exit status: 0 success, 1 failure, 2 a usage error. Data goes
// to standard output, messages to standard error; each answers --help.
//
//   token                         this machine's Pairing Token
//   pair HOST[:PORT] TOKEN [--plain]
//                                 pin the peer's key and store the pairing
//   unpair                        forget the peer and its pin
//   peers [--seconds N]           machines found over DNS-SD

#include <string>
#include <vector>

int bm_cli_token(const std::vector<std::string>& args);
int bm_cli_pair(const std::vector<std::string>& args);
int bm_cli_unpair(const std::vector<std::string>& args);
int bm_cli_peers(const std::vector<std::string>& args);
