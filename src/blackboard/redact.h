#pragma once

#include <string>
#include <string_view>

// Replaces every substring that looks like an API key, access token, bearer
// credential or private key with "[REDACTED_SECRET]". The seven rules for
// Stripe, OpenAI/Anthropic, GitHub (two), Google API, Slack and bearer
// credentials come first, in that order, then AWS secret key values, JSON
// Web Tokens, Google OAuth access and refresh tokens, GitLab, npm and
// Hugging Face tokens, private key blocks and AWS access key ids. The rules
// apply one after another on the running result (an earlier rule can take
// a secret before a later one sees it); a second run changes nothing.
// Linear time in the text's length; thread-safe.
std::string bm_redact_secrets(std::string_view text);

inline constexpr const char* kRedactedMarker = "[REDACTED_SECRET]";
