// Secret redaction: the seven rules, their boundaries and their order.

#include <gtest/gtest.h>

#include <string>

#include "store/redact.h"

namespace {

const std::string R = "[REDACTED_SECRET]";

std::string run_of(char c, size_t n) {
  return std::string(n, c);
}

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

}  // namespace

TEST(Redact, RuleTable) {
  const std::string b22 = "AbCdEfGhIjKlMnOpQrSt12";  // 22 bearer body characters
  const Case cases[] = {
      {"empty", "", ""},
      {"plain text unchanged", "nothing secret here: sk_ gh_ AIz xox- Bearer",
       "nothing secret here: sk_ gh_ AIz xox- Bearer"},
      // Rule 1: Stripe keys, 12 body characters at least.
      {"stripe 11 stays", "sk_live_" + run_of('a', 11), "sk_live_" + run_of('a', 11)},
      {"stripe 12 goes", "sk_live_" + run_of('a', 12), R},
      {"stripe rk test", "key=rk_test_ABCdef123456789;", "key=" + R + ";"},
      {"stripe pk live", "pk_live_0123456789AB", R},
      {"stripe body stops at hyphen", "sk_test_abcdefghijklmn-tail", R + "-tail"},
      {"stripe wrong case", "SK_live_abcdefghijklmnop", "SK_live_abcdefghijklmnop"},
      {"stripe mid word", "xyzsk_live_abcdefghijklmn!", "xyz" + R + "!"},
      // Rule 2: OpenAI / Anthropic keys, 18 body characters after "sk-".
      {"openai 17 stays", "sk-" + run_of('b', 17), "sk-" + run_of('b', 17)},
      {"openai 18 goes", "sk-" + run_of('b', 18), R},
      {"openai project infix counts as body", "sk-proj-" + run_of('c', 13), R},
      {"openai project too short", "sk-proj-" + run_of('c', 12), "sk-proj-" + run_of('c', 12)},
      {"anthropic", "use sk-ant-api03-AAAA_BBBB-CCCC now", "use " + R + " now"},
      {"openai mid word", "tokensk-" + run_of('d', 20) + " x", "token" + R + " x"},
      // Rule 3: GitHub tokens.
      {"github 17 stays", "ghp_" + run_of('e', 17), "ghp_" + run_of('e', 17)},
      {"github 18 goes", "ghp_" + run_of('e', 18), R},
      {"github oauth", "gho_" + run_of('1', 30), R},
      {"github user", "ghu_" + run_of('F', 18), R},
      {"github server", "ghs_" + run_of('g', 18), R},
      {"github refresh", "ghr_" + run_of('h', 18), R},
      {"github unknown type", "ghx_" + run_of('h', 30), "ghx_" + run_of('h', 30)},
      // Rule 4: fine-grained PATs (underscores are body characters).
      {"github pat", "github_pat_11ABCDEFG_hijklmnop", R},
      {"github pat 17 stays", "github_pat_" + run_of('i', 17), "github_pat_" + run_of('i', 17)},
      // Rule 5: Google API keys.
      {"google 27 stays", "AIza" + run_of('j', 27), "AIza" + run_of('j', 27)},
      {"google 28 goes", "AIza" + run_of('j', 28), R},
      {"google lower case prefix", "aiza" + run_of('j', 40), "aiza" + run_of('j', 40)},
      // Rule 6: Slack tokens.
      {"slack 13 stays", "xoxb-" + run_of('k', 13), "xoxb-" + run_of('k', 13)},
      {"slack 14 goes", "xoxb-" + run_of('k', 14), R},
      {"slack with hyphens", "xoxp-123-456-789-abcdef", R},
      {"slack unknown type", "xoxz-" + run_of('k', 20), "xoxz-" + run_of('k', 20)},
      // Rule 7: bearer credentials.
      {"bearer 22 goes", "Authorization: Bearer " + b22, "Authorization: " + R},
      {"bearer 21 stays", "Bearer " + b22.substr(1), "Bearer " + b22.substr(1)},
      {"bearer lower case stays", "bearer " + b22, "bearer " + b22},
      {"bearer needs white space", "Bearer" + b22, "Bearer" + b22},
      {"bearer across a line break", "curl -H 'Bearer\n" + b22 + "'", "curl -H '" + R + "'"},
      {"bearer tabs and CRLF", "Bearer\t\r\n  " + b22 + "/+=~.-_", R},
      // Order: rule 2 takes the key first, rule 7 then finds only the marker.
      {"bearer with openai key", "Authorization: Bearer sk-" + run_of('m', 40),
       "Authorization: Bearer " + R},
      {"three secrets",
       "a ghp_" + run_of('n', 20) + " b AIza" + run_of('o', 30) + " c xoxb-" + run_of('p', 15) +
           " d",
       "a " + R + " b " + R + " c " + R + " d"},
      {"non-ASCII around a key", "clé: sk-" + run_of('q', 18) + " — fin", "clé: " + R + " — fin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = bm_redact_secrets(c.input);
    EXPECT_EQ(out, c.expected);
    // The marker holds no body character of any rule: a second run is a no-op.
    EXPECT_EQ(bm_redact_secrets(out), out);
  }
}

TEST(Redact, LongInputIsOneMarker) {
  // A megabyte of body characters is matched in one piece, without blowing
  // the stack or going quadratic.
  std::string text = "x sk-" + std::string(1 << 20, 'a') + " y";
  EXPECT_EQ(bm_redact_secrets(text), "x " + R + " y");
  std::string bearers;
  for (int i = 0; i < 20000; ++i) bearers += "Bearer short ";
  EXPECT_EQ(bm_redact_secrets(bearers), bearers);
}

TEST(Redact, AwsSecretAccessKeyAssignments) {
  const std::string key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";  // 40 characters
  ASSERT_EQ(key.size(), 40u);
  const Case cases[] = {
      {"shell", "export AWS_SECRET_ACCESS_KEY=" + key + "\n",
       "export AWS_SECRET_ACCESS_KEY=" + R + "\n"},
      {"quoted", "AWS_SECRET_ACCESS_KEY=\"" + key + "\"", "AWS_SECRET_ACCESS_KEY=\"" + R + "\""},
      {"credentials file", "[default]\naws_secret_access_key = " + key + "\nregion = x",
       "[default]\naws_secret_access_key = " + R + "\nregion = x"},
      {"cli answer", "{\"SecretAccessKey\": \"" + key + "\"}",
       "{\"SecretAccessKey\": \"" + R + "\"}"},
      {"yaml", "secret_access_key: " + key, "secret_access_key: " + R},
      {"longer value", "AWS_SECRET_ACCESS_KEY=" + key + "ab", "AWS_SECRET_ACCESS_KEY=" + R},
      // Not an assignment of a key: left alone.
      {"39 characters", "AWS_SECRET_ACCESS_KEY=" + key.substr(1),
       "AWS_SECRET_ACCESS_KEY=" + key.substr(1)},
      {"bare key", "value " + key, "value " + key},
      {"other name", "AWS_ACCESS_KEY_ID=" + key, "AWS_ACCESS_KEY_ID=" + key},
      {"placeholder", "AWS_SECRET_ACCESS_KEY=<your key here>",
       "AWS_SECRET_ACCESS_KEY=<your key here>"},
      // The seven rules run first and keep their results.
      {"github token as value", "AWS_SECRET_ACCESS_KEY=ghp_" + run_of('a', 36),
       "AWS_SECRET_ACCESS_KEY=" + R},
      {"bearer before", "Bearer " + key + " aws_secret_access_key=" + key,
       R + " aws_secret_access_key=" + R},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = bm_redact_secrets(c.input);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(bm_redact_secrets(out), out);
  }
}

TEST(Redact, MixedPiecesAreRedactedOnceAndForAll) {
  // Random texts made of rule prefixes, assignment names, separators and
  // key material: whatever one run leaves, a second run leaves unchanged.
  const std::string pieces[] = {"AWS_SECRET_ACCESS_KEY",
                                "secretAccessKey",
                                "=",
                                ": ",
                                "\"",
                                "Bearer ",
                                "sk-",
                                "ghp_",
                                "xoxb-",
                                "AIza",
                                "sk_live_",
                                "github_pat_",
                                run_of('A', 20),
                                run_of('7', 40),
                                "/+=",
                                " ",
                                "\n",
                                "[",
                                "REDACTED_SECRET",
                                "]",
                                "_",
                                "-"};
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    int count = 1 + static_cast<int>(next() % 12);
    for (int i = 0; i < count; ++i) text += pieces[next() % std::size(pieces)];
    std::string once = bm_redact_secrets(text);
    ASSERT_EQ(bm_redact_secrets(once), once) << text;
  }
}
