// Secret redaction: the seven rules, their boundaries and their order; the
// later token families and private key blocks, with the near misses they
// must leave alone.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

#include "blackboard/redact.h"

namespace redact_test {
namespace {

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

TEST(Redact, LaterTokenFamiliesAndNearMisses) {
  const std::string jwt_header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";
  const std::string jwt_payload = "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ";
  const std::string jwt_signature = "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  const std::string jwt = jwt_header + "." + jwt_payload + "." + jwt_signature;
  const std::string letters34 = "AbCdEfGhIjKlMnOpQrStUvWxYzAbCdEfGh";
  ASSERT_EQ(letters34.size(), 34u);
  const Case cases[] = {
      // JSON Web Tokens: three parts, the header a JSON object.
      {"jwt", "token=" + jwt + "&x=1", "token=" + R + "&x=1"},
      {"jwt unsigned", jwt_header + "." + jwt_payload + ". next", R + " next"},
      {"jwt shortest header", "eyJhbGciOiJub25lIn0.e30.", R},
      {"jwt header alone", "header " + jwt_header + " only", "header " + jwt_header + " only"},
      {"jwt two parts", jwt_header + "." + jwt_payload, jwt_header + "." + jwt_payload},
      {"base64 json with padding", "eyJmb28iOiJiYXIifQ==", "eyJmb28iOiJiYXIifQ=="},
      {"jwt header too short", "eyJhbGciOi.e30.sig", "eyJhbGciOi.e30.sig"},
      {"jwt payload too short", jwt_header + ".x." + jwt_signature,
       jwt_header + ".x." + jwt_signature},
      {"version-like dots", "eyJ.1.2", "eyJ.1.2"},
      // Google OAuth tokens.
      {"google access token", "ya29.a0AfB_byC" + run_of('x', 120) + " rest", R + " rest"},
      {"google service account token", "ya29.c.c0ASRK0Ga" + run_of('y', 60), R},
      {"google access token 19", "ya29." + run_of('z', 19), "ya29." + run_of('z', 19)},
      {"google prefix other case", "Ya29." + run_of('z', 40), "Ya29." + run_of('z', 40)},
      {"google refresh token", "refresh_token: 1//0gAbC" + run_of('q', 90), "refresh_token: " + R},
      {"google refresh 29", "1//0" + run_of('q', 29), "1//0" + run_of('q', 29)},
      {"url with double slash", "see http://0.0.0.0:80/x", "see http://0.0.0.0:80/x"},
      // AWS access key ids: exactly 20 characters.
      {"aws key id", "AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE\n", "AWS_ACCESS_KEY_ID=" + R + "\n"},
      {"aws temporary key id", "\"AccessKeyId\": \"ASIAY34FZKBOKMUTVV7A\"",
       "\"AccessKeyId\": \"" + R + "\""},
      {"aws key id 19", "AKIAIOSFODNN7EXAMPL", "AKIAIOSFODNN7EXAMPL"},
      {"aws key id in a longer run", "AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX"},
      {"aws key id inside a word", "xAKIAIOSFODNN7EXAMPLE", "xAKIAIOSFODNN7EXAMPLE"},
      {"aws key id lower case", "AKIAiosfodnn7example", "AKIAiosfodnn7example"},
      {"aws key id ends in lower case", "AKIAIOSFODNN7EXAMPLe", "AKIAIOSFODNN7EXAMPLe"},
      {"aws user id is no key", "AIDAJQABLZS4A3QDU576", "AIDAJQABLZS4A3QDU576"},
      {"shouted words", "ASIA AND EUROPE", "ASIA AND EUROPE"},
      // GitLab.
      {"gitlab pat", "glpat-" + run_of('a', 20), R},
      {"gitlab routable pat", "glpat-Zx9" + run_of('b', 24) + ".01.171xy2abc" + " ok", R + " ok"},
      {"gitlab runner", "token = \"glrt-" + run_of('c', 20) + "\"", "token = \"" + R + "\""},
      {"gitlab runner registration", "glrtr-" + run_of('c', 22), R},
      {"gitlab job token", "CI_JOB_TOKEN=glcbt-64_" + run_of('d', 20), "CI_JOB_TOKEN=" + R},
      {"gitlab deploy", "gldt-" + run_of('e', 20), R},
      {"gitlab agent", "glagent-" + run_of('f', 50), R},
      {"gitlab 19", "glpat-" + run_of('a', 19), "glpat-" + run_of('a', 19)},
      {"gitlab unknown type", "glxyz-" + run_of('a', 30), "glxyz-" + run_of('a', 30)},
      {"gitlab upper case", "GLPAT-" + run_of('a', 30), "GLPAT-" + run_of('a', 30)},
      // npm.
      {"npm token", "//registry.npmjs.org/:_authToken=npm_" + run_of('G', 36),
       "//registry.npmjs.org/:_authToken=" + R},
      {"npm 35", "npm_" + run_of('G', 35), "npm_" + run_of('G', 35)},
      {"npm setting", "npm_config_registry=https://x", "npm_config_registry=https://x"},
      // Hugging Face.
      {"hugging face", "HF_TOKEN=hf_" + letters34, "HF_TOKEN=" + R},
      {"hugging face 33", "hf_" + letters34.substr(1), "hf_" + letters34.substr(1)},
      {"hf identifiers", "from hf_config import hf_hub_download_with_retries_and_cache",
       "from hf_config import hf_hub_download_with_retries_and_cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = bm_redact_secrets(c.input);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(bm_redact_secrets(out), out);
  }
}

TEST(Redact, PrivateKeyBlocks) {
  const std::string body =
      "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\n"
      "Zx+/abcDEF0123456789ghiJKLmnoPQRstuVWXyz+/0123456789==\n";
  auto block = [&](const std::string& label) {
    return "-----BEGIN " + label + "-----\n" + body + "-----END " + label + "-----";
  };
  const Case cases[] = {
      {"pkcs8", "before\n" + block("PRIVATE KEY") + "\nafter", "before\n" + R + "\nafter"},
      {"rsa", block("RSA PRIVATE KEY") + "\n", R + "\n"},
      {"ec", "k: " + block("EC PRIVATE KEY"), "k: " + R},
      {"openssh", block("OPENSSH PRIVATE KEY"), R},
      {"encrypted", block("ENCRYPTED PRIVATE KEY"), R},
      {"pgp", block("PGP PRIVATE KEY BLOCK"), R},
      {"two blocks", block("PRIVATE KEY") + "\nmid\n" + block("EC PRIVATE KEY"), R + "\nmid\n" + R},
      {"unterminated runs to the end", "a\n-----BEGIN PRIVATE KEY-----\n" + body + "more\nlines",
       "a\n" + R},
      {"json escaped",
       R"({"private_key": "-----BEGIN PRIVATE KEY-----\nMIIEvQ\n-----END PRIVATE KEY-----\n"})",
       R"({"private_key": ")" + R + R"(\n"})"},
      // A tail that starts inside a key: the key lines above a lone END line.
      {"lone end", "vQIBADANBgkq+/==\n" + body + "-----END PRIVATE KEY-----\nnext", R + "\nnext"},
      {"lone end below prose", "here it is:\n" + body + "-----END RSA PRIVATE KEY-----",
       "here it is:\n" + R},
      {"lone end indented",
       "key: |\n  MIIEvQIBADAN\r\n  BgkqhkiG9w0B\n  -----END EC PRIVATE KEY-----\n",
       "key: |\n  " + R + "\n"},
      {"lone end escaped", R"("MIIEvQ\nABCD\n-----END PRIVATE KEY-----\n")", "\"" + R + "\\n\""},
      {"lone end alone stays", "-----END PRIVATE KEY-----", "-----END PRIVATE KEY-----"},
      {"lone end after prose stays", "no key here\n-----END PRIVATE KEY-----\n",
       "no key here\n-----END PRIVATE KEY-----\n"},
      // Not private keys.
      {"certificate", block("CERTIFICATE"), block("CERTIFICATE")},
      {"public key", block("PUBLIC KEY"), block("PUBLIC KEY")},
      {"lower case", "-----begin private key-----\nabc", "-----begin private key-----\nabc"},
      {"certificate then key", block("CERTIFICATE") + "\n" + block("PRIVATE KEY"),
       block("CERTIFICATE") + "\n" + R},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = bm_redact_secrets(c.input);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(bm_redact_secrets(out), out);
  }
}

TEST(Redact, DesignedRulesMatchAPlainScan) {
  // The seven designed expressions, each replacing every match over the
  // whole running text: what redaction must give on text that holds none
  // of the later families.
  const char* designed[] = {R"((sk|rk|pk)_(live|test)_[A-Za-z0-9]{12,})",
                            R"(sk-(proj-|ant-)?[A-Za-z0-9_-]{18,})",
                            R"(gh[pousr]_[A-Za-z0-9]{18,})",
                            R"(github_pat_[A-Za-z0-9_]{18,})",
                            R"(AIza[A-Za-z0-9_-]{28,})",
                            R"(xox[baprs]-[A-Za-z0-9-]{14,})",
                            R"(Bearer[\t\n\v\f\r ]+[A-Za-z0-9._~+/=-]{22,})"};
  std::vector<std::unique_ptr<RE2>> rules;
  for (const char* pattern : designed) rules.push_back(std::make_unique<RE2>(pattern));
  auto plain_scan = [&](std::string text) {
    for (const auto& rule : rules) RE2::GlobalReplace(&text, *rule, R);
    return text;
  };
  const std::string pieces[] = {"sk_",
                                "rk_",
                                "pk_",
                                "live_",
                                "test_",
                                "sk-",
                                "proj-",
                                "ant-",
                                "gh",
                                "ghp_",
                                "gho_",
                                "ghx_",
                                "github_pat_",
                                "AIza",
                                "xox",
                                "b-",
                                "xoxs-",
                                "Bearer",
                                "bearer",
                                " ",
                                "\n",
                                "\t",
                                "-",
                                "_",
                                "=",
                                "~",
                                ".",
                                "[",
                                "]",
                                "x",
                                "ab12",
                                run_of('Z', 9),
                                run_of('7', 20)};
  uint32_t state = 777;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    int count = 1 + static_cast<int>(next() % 16);
    for (int i = 0; i < count; ++i) text += pieces[next() % std::size(pieces)];
    ASSERT_EQ(bm_redact_secrets(text), plain_scan(text)) << text;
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
  // An unterminated key block and a token of a megabyte each.
  std::string key = "a\n-----BEGIN PRIVATE KEY-----\n";
  for (int i = 0; i < 16000; ++i) key += std::string(64, 'Q') + "\n";
  EXPECT_EQ(bm_redact_secrets(key), "a\n" + R);
  EXPECT_EQ(bm_redact_secrets("eyJ" + std::string(1 << 20, 'h') + ".e30.sig!"), R + "!");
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
                                "-",
                                "eyJhbGciOiJIUzI1NiJ9",
                                ".",
                                "ya29.",
                                "1//0",
                                "glpat-",
                                "npm_",
                                "hf_",
                                "AKIA",
                                "-----BEGIN RSA PRIVATE KEY-----",
                                "-----END RSA PRIVATE KEY-----",
                                "\\n",
                                "+/"};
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

}  // namespace
}  // namespace redact_test
