// The proxy end to end: a real server on a free port in front of a mock
// provider, checked through what the client gets, what the provider
// received, what the ledger holds and what the log says.
#include "support/client.hpp"
#include "support/mock_server.hpp"
#include "support/scratch.hpp"
#include "support/serve_process.hpp"
#include "tokentally/base/json.hpp"
#include "tokentally/ledger/ledger.hpp"
#include "tokentally/proxy/call.hpp"
#include "tokentally/proxy/exact_cache.hpp"
#include "tokentally/proxy/proxy.hpp"
#include "tokentally/proxy/stages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <boost/asio.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

namespace bj = boost::json;
namespace http = tokentally::http;
namespace json = tokentally::json;
namespace ledger = tokentally::ledger;
namespace proxy = tokentally::proxy;
using tt_test::MockReply;
using tt_test::Received;

namespace {

struct ProxyTest : ::testing::Test {
    tt_test::Scratch scratch;
    tt_test::LogCapture logs;
    std::shared_ptr<proxy::Services> services = proxy::make_services(tt_test::store(), proxy::load_access(true));
    tt_test::RunningApp app{proxy::make_app(services)};

    http::ClientResponse post(const std::string& path, const std::string& body, http::Headers headers) {
        return tt_test::call("POST", app.url() + path, headers, body);
    }
    bj::array rows() { return tt_test::query(scratch.db_path(), "SELECT * FROM calls ORDER BY id"); }
};

MockReply json_reply(const std::string& body, int status = 200) {
    MockReply r;
    r.status = status;
    r.body = body;
    return r;
}

// Repeated identical bodies would otherwise be answered by the exact cache.
const std::pair<std::string, std::string> NO_CACHE{"X-Tokentally-Cache", "off"};

const char* CHAT_BODY = R"({"model": "gpt-4o", "messages": [{"role": "user", "content": "hi"}]})";

}  // namespace

TEST_F(ProxyTest, HealthNeedsNoControlHeaderAndOtherPathsNeedATarget) {
    auto health = tt_test::call("GET", app.url() + "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status": "ok", "version": "0.5.0"})");
    auto missing = post("/v1/chat/completions", CHAT_BODY, {});
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, R"({"detail": "Missing header: X-Tokentally-Target"})");
    auto empty = post("/v1/chat/completions", CHAT_BODY, {{"X-Tokentally-Target", ""}});
    EXPECT_EQ(empty.status, 400);
    EXPECT_TRUE(rows().empty());
    // Methods the catch-all does not take are refused by the server.
    EXPECT_EQ(tt_test::call("OPTIONS", app.url() + "/v1/x").status, 405);
}

TEST_F(ProxyTest, PricedCallIsForwardedRecordedAndLogged) {
    tt_test::MockServer provider([](const Received&) {
        MockReply r = json_reply(tt_test::chat_answer());
        r.headers.emplace_back("X-Request-Id", "req-1");
        r.headers.emplace_back("Set-Cookie", "a=b");
        r.headers.emplace_back("X-Ratelimit-Remaining-Tokens", "5");
        return r;
    });
    auto res = post("/v1/chat/completions", CHAT_BODY,
                    {{"X-Tokentally-Target", provider.url()},
                     {"X-Tokentally-Tag", "proj"},
                     {"x-tokentally-session", "sess-1"},
                     {"Authorization", "Bearer sk-secret"},
                     {"X-Custom", "kept"}});
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(bj::parse(res.body), bj::parse(tt_test::chat_answer()));
    EXPECT_EQ(*http::find_header(res.headers, "x-request-id"), "req-1");
    EXPECT_EQ(http::find_header(res.headers, "set-cookie"), nullptr);
    EXPECT_EQ(http::find_header(res.headers, "x-ratelimit-remaining-tokens"), nullptr);

    auto got = provider.received().at(0);
    EXPECT_EQ(got.target, "/v1/chat/completions");
    EXPECT_EQ(got.body, CHAT_BODY);
    EXPECT_EQ(*got.header("authorization"), "Bearer sk-secret");
    EXPECT_EQ(*got.header("x-custom"), "kept");
    EXPECT_EQ(*got.header("host"), "127.0.0.1:" + std::to_string(provider.port()));
    for (const auto& [k, v] : got.headers) EXPECT_NE(http::lower(k).rfind("x-tokentally", 0), 0u) << k;

    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    const auto& row = r[0].as_object();
    EXPECT_EQ(row.at("model_id"), "gpt-4o");
    EXPECT_EQ(row.at("tag"), "proj");
    EXPECT_EQ(row.at("session_id"), "sess-1");
    EXPECT_EQ(row.at("prompt_tokens"), 10);
    EXPECT_EQ(row.at("completion_tokens"), 5);
    EXPECT_DOUBLE_EQ(row.at("cost_usd").as_double(), 10 / 1e6 * 2.5 + 5 / 1e6 * 10);
    EXPECT_EQ(row.at("status"), 200);
    EXPECT_GT(row.at("elapsed_s").as_double(), 0.0);
    EXPECT_EQ(row.at("streamed"), 0);

    EXPECT_TRUE(logs.contains("info tokentally.proxy: [proj|sess-1] -> gpt-4o  input=$2.5/M  output=$10/M"))
        << logs.text();
    EXPECT_TRUE(logs.contains("info tokentally.proxy: [proj|sess-1] ✓ gpt-4o  in=10 out=5  cost=$0.000075  "));
    EXPECT_FALSE(logs.contains("sk-secret"));
}

TEST_F(ProxyTest, UpstreamUrlDropsTrailingSlashesAndTheQuery) {
    tt_test::MockServer provider([](const Received&) { return json_reply("{}"); });
    post("/chat/completions?api-version=1", CHAT_BODY, {{"X-Tokentally-Target", provider.url() + "/v1//"}});
    EXPECT_EQ(provider.received().at(0).target, "/v1/chat/completions");
}

TEST_F(ProxyTest, UsageNamingSchemesAndTheZeroFallThrough) {
    std::vector<std::string> usages = {
        R"({"input_tokens": 7, "output_tokens": 3})",
        R"({"prompt_tokens": 0, "completion_tokens": 4})",
        R"({"prompt_tokens": 12.7, "completion_tokens": 1})",
        R"({"prompt_tokens": "many", "completion_tokens": 1})",
    };
    std::size_t i = 0;
    tt_test::MockServer provider([&](const Received&) { return json_reply(tt_test::chat_answer(usages[i++])); });
    for (std::size_t k = 0; k < usages.size(); ++k)
        EXPECT_EQ(post("/v1/messages", CHAT_BODY, {{"X-Tokentally-Target", provider.url()}, NO_CACHE}).status, 200);
    auto r = rows();
    EXPECT_EQ(r[0].at("prompt_tokens"), 7);
    EXPECT_EQ(r[0].at("completion_tokens"), 3);
    EXPECT_DOUBLE_EQ(r[0].at("cost_usd").as_double(), 7 / 1e6 * 2.5 + 3 / 1e6 * 10);
    EXPECT_TRUE(r[1].at("prompt_tokens").is_null());  // 0 falls through to an absent input_tokens
    EXPECT_TRUE(r[1].at("cost_usd").is_null());
    EXPECT_EQ(r[2].at("prompt_tokens"), 12);
    EXPECT_TRUE(r[3].at("prompt_tokens").is_null());  // not a number: nothing measured, still recorded
    EXPECT_EQ(r[3].at("status"), 200);
}

// [proxy] cost_headers: what each recorded answer cost and what is left of
// its daily budgets after it; without the switch nothing is added.
TEST_F(ProxyTest, CostHeadersCarryTheRecordedCostAndTheBudgetLeft) {
    tt_test::MockServer provider([](const Received& r) {
        if (r.body.find("no usage") != std::string::npos) return json_reply(R"({"id": "x"})");
        return tt_test::chat_or_stream(r);
    });
    const http::Headers target{{"X-Tokentally-Target", provider.url()}, {"X-Tokentally-Tag", "proj"}};
    auto ask = [&](const std::string& content, http::Headers extra = {}) {
        extra.insert(extra.end(), target.begin(), target.end());
        std::string body = R"({"model": "gpt-4o", "messages": [{"role": "user", "content": ")" + content + "\"}]}";
        if (content == "stream") body.insert(body.size() - 1, R"(, "stream": true)");
        return post("/v1/chat/completions", body, extra);
    };
    auto value = [](const http::ClientResponse& res, const char* name) {
        const std::string* v = http::find_header(res.headers, name);
        return v ? *v : "(none)";
    };
    auto ours = [](const http::ClientResponse& res) {
        std::vector<std::string> names;
        for (const auto& h : res.headers)
            if (http::lower(h.first).rfind("x-tokentally-", 0) == 0) names.push_back(http::lower(h.first));
        return names;
    };

    scratch.write_config("[budgets]\ndaily = 1.0\n");
    EXPECT_TRUE(ours(ask("a")).empty());
    EXPECT_THAT(ours(ask("a")), ::testing::ElementsAre("x-tokentally-cache"));

    scratch.write_config("[proxy]\ncost_headers = true\n[budgets]\ndaily = 1.0\n[budgets.tags.proj]\ndaily = 0.5\n");
    auto priced = ask("b");
    double cost = rows().back().at("cost_usd").as_double();
    EXPECT_EQ(value(priced, "X-Tokentally-Cost"), "0.000075");
    EXPECT_NEAR(std::stod(value(priced, "X-Tokentally-Cost")), cost, 1e-9);
    // The tag's limit is the nearer one, after this call: 0.5 - 2 * 0.000075.
    EXPECT_EQ(value(priced, "X-Tokentally-Budget-Remaining"), "0.49985");
    auto hit = ask("b");
    EXPECT_EQ(value(hit, "X-Tokentally-Cache"), "exact-hit");
    EXPECT_EQ(value(hit, "X-Tokentally-Cost"), "0");
    EXPECT_EQ(value(hit, "X-Tokentally-Budget-Remaining"), "0.49985");
    auto unpriced = ask("no usage", {NO_CACHE});
    EXPECT_TRUE(rows().back().at("cost_usd").is_null());
    EXPECT_EQ(value(unpriced, "X-Tokentally-Cost"), "(none)");
    EXPECT_EQ(value(unpriced, "X-Tokentally-Budget-Remaining"), "0.49985");
    auto streamed = ask("stream");
    EXPECT_EQ(streamed.status, 200);
    EXPECT_TRUE(ours(streamed).empty());

    // No daily budget: the cost only. A budget passed: 0, never below.
    scratch.write_config("[proxy]\ncost_headers = true\n");
    EXPECT_THAT(ours(ask("c", {NO_CACHE})), ::testing::ElementsAre("x-tokentally-cost"));
    scratch.write_config("[proxy]\ncost_headers = true\n[budgets]\ndaily = 0.00026\n");
    EXPECT_EQ(value(ask("d", {NO_CACHE}), "X-Tokentally-Budget-Remaining"), "0");
}

TEST(ProxyUnits, UsageAndHeaderFilters) {
    bj::value answer = bj::parse(R"({"usage": {"prompt_tokens": 10, "completion_tokens": 0, "output_tokens": 2}})");
    EXPECT_EQ(tokentally::usage::answer_tokens(answer, tokentally::usage::Kind::prompt), 10);
    EXPECT_EQ(tokentally::usage::answer_tokens(answer, tokentally::usage::Kind::completion), 2);
    EXPECT_EQ(tokentally::usage::answer_tokens(bj::parse("{}"), tokentally::usage::Kind::prompt), std::nullopt);
    EXPECT_THROW(tokentally::usage::answer_tokens(bj::parse("[1]"), tokentally::usage::Kind::prompt), std::exception);
    // Counts no 64-bit integer holds are absent, not wrapped or undefined
    // (found by fuzz_usage_cache_key); the largest that fit are kept.
    bj::value huge = bj::parse(
        R"({"usage": {"prompt_tokens": 3.01e300, "completion_tokens": 18446744073709551615, "input_tokens": 1e400}})");
    EXPECT_EQ(tokentally::usage::answer_tokens(huge, tokentally::usage::Kind::prompt), std::nullopt);
    EXPECT_EQ(tokentally::usage::answer_tokens(huge, tokentally::usage::Kind::completion), std::nullopt);
    EXPECT_EQ(tokentally::usage::answer_tokens(bj::parse(R"({"usage": {"input_tokens": -1e19}})"),
                                               tokentally::usage::Kind::prompt),
              std::nullopt);
    bj::value edge = bj::parse(R"({"usage": {"prompt_tokens": 9223372036854775807, "output_tokens": 4.5e18}})");
    EXPECT_EQ(tokentally::usage::answer_tokens(edge, tokentally::usage::Kind::prompt), INT64_MAX);
    EXPECT_EQ(tokentally::usage::answer_tokens(edge, tokentally::usage::Kind::completion), 4'500'000'000'000'000'000);

    http::Headers in{{"Host", "x"}, {"X-TOKENTALLY-TAG", "t"}, {"x-tokentally-anything", "1"}, {"Accept", "*/*"}};
    EXPECT_EQ(tokentally::relay::forward_headers(in), (http::Headers{{"Accept", "*/*"}}));
    http::Headers back{
        {"Content-Type", "application/json"},    {"Retry-After", "3"},     {"x-ratelimit-limit-requests", "9"},
        {"X-RateLimit-Remaining-Requests", "8"}, {"Content-Length", "10"}, {"Set-Cookie", "c"}};
    EXPECT_EQ(proxy::safe_response_headers(back), (http::Headers{{"Content-Type", "application/json"},
                                                                 {"Retry-After", "3"},
                                                                 {"x-ratelimit-limit-requests", "9"},
                                                                 {"X-RateLimit-Remaining-Requests", "8"}}));
    auto a = proxy::generate_session_id(), b = proxy::generate_session_id();
    EXPECT_EQ(a.size(), 10u);
    EXPECT_EQ(a.rfind("s-", 0), 0u);
    EXPECT_NE(a, b);
}

TEST_F(ProxyTest, ErrorStatusesAndNonJsonAnswersAreRecordedAsTheyCame) {
    int n = 0;
    tt_test::MockServer provider([&](const Received&) {
        if (n++ == 0) {
            MockReply r = json_reply(R"({"error": {"message": "slow down"}})", 429);
            r.headers.emplace_back("Retry-After", "7");
            return r;
        }
        MockReply r;
        r.status = 502;
        r.headers = {{"Content-Type", "text/html"}};
        r.body = "<html>bad gateway</html>";
        return r;
    });
    auto limited = post("/v1/chat/completions", CHAT_BODY, {{"X-Tokentally-Target", provider.url()}, NO_CACHE});
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(*http::find_header(limited.headers, "retry-after"), "7");
    auto html = post("/v1/chat/completions", CHAT_BODY, {{"X-Tokentally-Target", provider.url()}, NO_CACHE});
    EXPECT_EQ(html.status, 502);
    EXPECT_EQ(html.body, "{}");
    auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].at("status"), 429);
    EXPECT_EQ(r[1].at("status"), 502);
    EXPECT_TRUE(r[1].at("prompt_tokens").is_null());
}

TEST_F(ProxyTest, BodiesThatAreNotObjectsAndGetsAreForwardedUnchanged) {
    tt_test::MockServer provider([](const Received&) { return json_reply(R"({"data": []})"); });
    std::string odd = "[1, 2, 3]";
    post("/v1/batch", odd, {{"X-Tokentally-Target", provider.url()}, {"Content-Type", "application/json"}});
    EXPECT_EQ(provider.received().at(0).body, odd);
    auto models = tt_test::call("GET", app.url() + "/v1/models", {{"X-Tokentally-Target", provider.url()}});
    EXPECT_EQ(models.status, 200);
    EXPECT_EQ(provider.received().at(1).method, "GET");
    post("/v1/x", R"({"messages": []})", {{"X-Tokentally-Target", provider.url()}});
    auto r = rows();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(r[1].at("model_id").is_null());
    EXPECT_TRUE(logs.contains("] -> unknown  (no pricing data)"));
}

TEST_F(ProxyTest, UnreachableOrInvalidUpstreamIsA500WithoutARow) {
    auto refused = post("/v1/chat/completions", CHAT_BODY, {{"X-Tokentally-Target", "http://127.0.0.1:1"}});
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, "Internal Server Error");
    auto bad_scheme = post("/v1/chat/completions", CHAT_BODY, {{"X-Tokentally-Target", "ftp://example"}});
    EXPECT_EQ(bad_scheme.status, 500);
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(logs.contains("Connection refused")) << logs.text();
    EXPECT_TRUE(logs.contains("unsupported upstream URL scheme 'ftp'"));
}

TEST_F(ProxyTest, CompressedAnswersAreDecodedBeforeMeasuring) {
    std::string plain = tt_test::chat_answer();
    std::string gz(compressBound(plain.size()) + 64, '\0');
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    zs.next_in = reinterpret_cast<Bytef*>(plain.data());
    zs.avail_in = plain.size();
    zs.next_out = reinterpret_cast<Bytef*>(gz.data());
    zs.avail_out = gz.size();
    deflate(&zs, Z_FINISH);
    gz.resize(zs.total_out);
    deflateEnd(&zs);
    tt_test::MockServer provider([&](const Received&) {
        MockReply r = json_reply(gz);
        r.headers.emplace_back("Content-Encoding", "gzip");
        return r;
    });
    auto res = post("/v1/chat/completions", CHAT_BODY,
                    {{"X-Tokentally-Target", provider.url()}, {"Accept-Encoding", "gzip, deflate"}});
    EXPECT_EQ(bj::parse(res.body), bj::parse(plain));
    EXPECT_EQ(http::find_header(res.headers, "content-encoding"), nullptr);
    EXPECT_EQ(rows()[0].at("prompt_tokens"), 10);
}

TEST_F(ProxyTest, RoutingAdviceAndSwapReachTheAnswerAndTheRow) {
    tt_test::MockServer provider([](const Received&) { return json_reply(tt_test::chat_answer()); });
    services->bindings.check_routing = [](const std::string&, const bj::object&, const std::string&) {
        return bj::object{{"action", "warn"}, {"reason", "too dear"}, {"suggested", nullptr}};
    };
    auto warned = post("/v1/chat/completions", CHAT_BODY, {{"X-Tokentally-Target", provider.url()}, NO_CACHE});
    EXPECT_EQ(*http::find_header(warned.headers, "x-tokentally-suggest"), "");
    EXPECT_TRUE(logs.contains(" ⚠ ROUTING WARN  too dear"));

    services->bindings.check_routing = [](const std::string&, const bj::object&, const std::string&) {
        return bj::object{{"action", "swap"}, {"suggested", "gpt-4o-mini"}, {"savings_pct", 94}};
    };
    auto swapped = post("/v1/chat/completions", CHAT_BODY, {{"X-Tokentally-Target", provider.url()}, NO_CACHE});
    EXPECT_EQ(*http::find_header(swapped.headers, "x-tokentally-routed"), "gpt-4o-mini");
    EXPECT_EQ(bj::parse(provider.received().at(1).body).at("model"), "gpt-4o-mini");
    EXPECT_EQ(rows()[1].at("model_id"), "gpt-4o-mini");
    EXPECT_TRUE(logs.contains(" 🔀 ROUTED  gpt-4o → gpt-4o-mini  saves 94%"));

    services->bindings.check_routing = [](const std::string&, const bj::object&, const std::string&) -> bj::object {
        throw std::runtime_error("router down");
    };
    EXPECT_EQ(post("/v1/chat/completions", CHAT_BODY, {{"X-Tokentally-Target", provider.url()}, NO_CACHE}).status, 200);
    EXPECT_TRUE(logs.contains("warning tokentally.proxy: Routing check failed: router down"));
}

TEST_F(ProxyTest, SemanticCacheHitAndFailuresNeverStopTheCall) {
    tt_test::MockServer provider([](const Received&) { return json_reply(tt_test::chat_answer()); });
    services->bindings.features_check = [](std::string_view) { return true; };
    services->bindings.semantic_lookup = [](tokentally::store::Store&, const bj::object&,
                                            const std::string&) -> std::optional<bj::object> {
        return bj::parse(tt_test::chat_answer(R"({"prompt_tokens": 3, "completion_tokens": 2})")).as_object();
    };
    auto hit = post("/v1/chat/completions", CHAT_BODY, {{"X-Tokentally-Target", provider.url()}});
    EXPECT_EQ(*http::find_header(hit.headers, "x-tokentally-cache"), "semantic-hit");
    EXPECT_EQ(provider.count(), 0u);
    auto r = rows();
    EXPECT_EQ(r[0].at("cost_usd"), 0.0);
    EXPECT_EQ(r[0].at("prompt_tokens"), 3);

    services->bindings.semantic_lookup = [](tokentally::store::Store&, const bj::object&,
                                            const std::string&) -> std::optional<bj::object> {
        throw std::runtime_error("index gone");
    };
    services->bindings.semantic_store = [](tokentally::store::Store&, const bj::object&, const std::string&,
                                           const bj::value&, double) { throw std::runtime_error("disk full"); };
    auto forwarded = post("/v1/chat/completions", CHAT_BODY, {{"X-Tokentally-Target", provider.url()}});
    EXPECT_EQ(forwarded.status, 200);
    EXPECT_TRUE(logs.contains("Semantic cache lookup failed: index gone"));
    EXPECT_TRUE(logs.contains("Semantic cache store failed: disk full"));
    // "exact" keeps the semantic cache out of it entirely.
    services->bindings.semantic_lookup = [](tokentally::store::Store&, const bj::object&,
                                            const std::string&) -> std::optional<bj::object> {
        ADD_FAILURE() << "semantic lookup with X-Tokentally-Cache: exact";
        return std::nullopt;
    };
    post("/v1/chat/completions", CHAT_BODY, {{"X-Tokentally-Target", provider.url()}, {"X-Tokentally-Cache", "Exact"}});
}

TEST_F(ProxyTest, FiftyConcurrentCallsGiveFiftyRows) {
    tt_test::MockServer provider([](const Received&) { return json_reply(tt_test::chat_answer()); });
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < 50; ++i)
        clients.emplace_back([&] {
            if (post("/v1/chat/completions", CHAT_BODY, {{"X-Tokentally-Target", provider.url()}, NO_CACHE}).status ==
                200)
                ++ok;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), 50);
    EXPECT_EQ(rows().size(), 50u);
    std::set<std::string> sessions;
    for (const auto& row : rows()) sessions.insert(std::string(row.at("session_id").as_string()));
    EXPECT_EQ(sessions.size(), 50u);
}

TEST_F(ProxyTest, MalformedRequestsAndOversizedBodiesAreRefusedAndServingGoesOn) {
    auto garbage = tt_test::raw_exchange(http::port(*app.server), "NOT HTTP AT ALL\r\n\r\n");
    EXPECT_EQ(garbage.rfind("HTTP/1.1 400", 0), 0u) << garbage;
    EXPECT_EQ(tt_test::call("GET", app.url() + "/health").status, 200);
}

TEST(ProxyLimits, BodyOverTheLimitGets413) {
    tt_test::Scratch s;
    http::ServerOptions opts;
    opts.body_limit = 1024;
    tt_test::RunningApp small(proxy::make_app(tt_test::store()), opts);
    auto res = tt_test::call("POST", small.url() + "/v1/x", {{"X-Tokentally-Target", "http://127.0.0.1:1"}},
                             std::string(4096, 'x'));
    EXPECT_EQ(res.status, 413);
    EXPECT_EQ(tt_test::call("GET", small.url() + "/health").status, 200);
}

TEST(ProxyTls, HttpsUpstreamWithAThrowAwayCa) {
    tt_test::Scratch s;
    auto tls = tt_test::make_tls_files(s.root + "/tls");
    setenv("SSL_CERT_FILE", tls.ca_cert.c_str(), 1);
    tt_test::MockServer provider([](const Received&) { return json_reply(tt_test::chat_answer()); }, &tls);
    tt_test::RunningApp app(proxy::make_app(tt_test::store()));
    std::string by_name = "https://localhost:" + std::to_string(provider.port());
    auto res = tt_test::call("POST", app.url() + "/v1/chat/completions", {{"X-Tokentally-Target", by_name}, NO_CACHE},
                             CHAT_BODY);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(bj::parse(res.body), bj::parse(tt_test::chat_answer()));
    auto rows = tt_test::query(s.db_path(), "SELECT cost_usd FROM calls");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_GT(rows[0].at("cost_usd").as_double(), 0.0);
    // The certificate names localhost, not 127.0.0.1: refused, nothing recorded.
    auto wrong_name = tt_test::call("POST", app.url() + "/v1/chat/completions",
                                    {{"X-Tokentally-Target", provider.url()}, NO_CACHE}, CHAT_BODY);
    EXPECT_EQ(wrong_name.status, 500);
    EXPECT_EQ(tt_test::query(s.db_path(), "SELECT COUNT(*) AS n FROM calls")[0].at("n"), 1);
}

TEST_F(ProxyTest, ProviderConnectionsAreKeptAliveAndAClosedOneIsReplaced) {
    tt_test::MockServer provider([](const Received&) { return json_reply(tt_test::chat_answer()); });
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(post("/v1/chat/completions", CHAT_BODY, {{"X-Tokentally-Target", provider.url()}, NO_CACHE}).status,
                  200);
    // Each worker loop keeps its own: the fixture's two loops served all six.
    EXPECT_EQ(provider.open_connections(), 2);

    // A provider that closes after each answer without saying so: the kept
    // connection is found closed and the next call opens a new one.
    std::string answer = tt_test::chat_answer();
    tt_test::MockServer closing([&](const Received&) {
        MockReply r;
        r.raw =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer.size()) +
            "\r\n\r\n" + answer;
        return r;
    });
    for (int i = 0; i < 3; ++i) {
        auto res = post("/v1/chat/completions", CHAT_BODY, {{"X-Tokentally-Target", closing.url()}, NO_CACHE});
        EXPECT_EQ(res.status, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(closing.count(), 3u);
    EXPECT_EQ(rows().size(), 9u);
}

TEST(ProxyLimits, OversizedHeadersGet431) {
    tt_test::Scratch s;
    http::ServerOptions opts;
    opts.header_limit = 2048;
    tt_test::RunningApp small(proxy::make_app(tt_test::store()), opts);
    auto res = tt_test::call("GET", small.url() + "/v1/x", {{"X-Big", std::string(4096, 'a')}});
    EXPECT_EQ(res.status, 431);
    EXPECT_EQ(tt_test::call("GET", small.url() + "/health").status, 200);
}

// A chat call to `target` whose head holds exactly `fields` header fields;
// the server closes the connection after its answer.
std::string request_with_fields(std::size_t fields, const std::string& target) {
    std::string head =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "X-Tokentally-Target: " +
        target +
        "\r\nX-Tokentally-Cache: off\r\n"
        "Content-Length: " +
        std::to_string(std::string_view(CHAT_BODY).size()) + "\r\n";
    for (std::size_t i = 5; i < fields; ++i) head += "X-Filler-" + std::to_string(i) + ": 1\r\n";
    return head + "\r\n" + CHAT_BODY;
}

TEST_F(ProxyTest, MoreThanAHundredHeaderFieldsGet431AndTheServerKeepsServing) {
    tt_test::MockServer provider([](const Received&) { return json_reply(tt_test::chat_answer()); });
    auto refused = tt_test::raw_exchange(http::port(*app.server), request_with_fields(101, provider.url()));
    EXPECT_EQ(refused.rfind("HTTP/1.1 431", 0), 0u) << refused;
    EXPECT_TRUE(refused.ends_with(R"({"detail": "Request header fields too large"})")) << refused;
    EXPECT_EQ(provider.count(), 0u);

    auto forwarded = tt_test::raw_exchange(http::port(*app.server), request_with_fields(100, provider.url()));
    EXPECT_EQ(forwarded.rfind("HTTP/1.1 200", 0), 0u) << forwarded;
    EXPECT_EQ(provider.count(), 1u);
    EXPECT_EQ(rows().size(), 1u);
}

// A provider that closes a kept connection right after its answer: the next
// call takes that connection from the pool without asking the socket first,
// finds it closed and is sent again on a new one, unnoticed by the client.
TEST_F(ProxyTest, AKeptConnectionClosedByTheProviderIsReplacedUnnoticed) {
    std::string answer = tt_test::chat_answer();
    tt_test::MockServer provider([&](const Received&) {
        MockReply r;
        r.raw =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer.size()) +
            "\r\n\r\n" + answer;
        return r;
    });
    for (int i = 0; i < 3; ++i) {
        auto res = post("/v1/chat/completions", CHAT_BODY,
                        {{"X-Tokentally-Target", provider.url()}, {"X-Tokentally-Cache", "off"}});
        EXPECT_EQ(res.status, 200) << i << ": " << res.body;
    }
    EXPECT_EQ(provider.count(), 3u);
    EXPECT_EQ(rows().size(), 3u);
}

TEST_F(ProxyTest, KeysInTheTargetNeverReachTheLog) {
    auto res = post("/v1/chat/completions", CHAT_BODY,
                    {{"X-Tokentally-Target", "http://user:pa55word@127.0.0.1:1/v1?key=sk-live-123"},
                     {"Authorization", "Bearer sk-auth-456"}});
    EXPECT_EQ(res.status, 500);
    EXPECT_TRUE(logs.contains("Connection refused")) << logs.text();
    for (const char* secret : {"pa55word", "sk-live-123", "sk-auth-456"}) EXPECT_FALSE(logs.contains(secret)) << secret;
}

TEST(ProxyLimits, ConnectionsBeyondTheCapGet503) {
    tt_test::Scratch s;
    http::ServerOptions opts;
    opts.max_connections = 1;
    tt_test::RunningApp small(proxy::make_app(tt_test::store()), opts);
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket holder(ioc);
    holder.connect({boost::asio::ip::make_address("127.0.0.1"), http::port(*small.server)});
    // Connections are accepted in the order they were made: the holder's first.
    auto busy = tt_test::raw_exchange(http::port(*small.server), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(busy.rfind("HTTP/1.1 503", 0), 0u) << busy;
    holder.close();
    // The server notices the close when it next reads that connection.
    EXPECT_TRUE(tt_test::eventually([&] { return tt_test::call("GET", small.url() + "/health").status == 200; }));
}

TEST(ServeCommand, HeaderCountAndWriteTimeoutAreValidatedAndShownWithTheirDefaults) {
    std::string bin = std::getenv("TOKENTALLY_BIN");
    for (const char* args : {" --max-header-count 0", " --max-header-count -1", " --max-header-count many",
                             " --write-timeout 0", " --write-timeout -5", " --write-timeout 1.5s"}) {
        // An address this machine does not have makes a wrongly accepted value fail at once (status 1)
        // instead of serving.
        EXPECT_EQ(tt_test::run(bin + " serve --host 192.0.2.1" + args + " 2>/dev/null").status, 2) << args;
    }
    auto named = tt_test::run(bin + " serve --host not-an-address 2>&1");
    EXPECT_EQ(named.status, 2);
    EXPECT_NE(named.out.find("not an IP address (such as 127.0.0.1 or 0.0.0.0): not-an-address"), std::string::npos)
        << named.out;

    // "localhost" is the loopback address: served there, without the warning for exposed addresses.
    tt_test::Scratch s;
    {
        tt_test::ServeProcess local(s.home, s.data, s.root + "/serve.log", 1, {"--host", "localhost"});
        EXPECT_EQ(tt_test::call("GET", local.url() + "/health").status, 200);
    }
    std::ifstream log(s.root + "/serve.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("Listening on"), std::string::npos) << text;
    auto help = tt_test::run(bin + " serve --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, ::testing::ContainsRegex(R"(--max-header-count \S*=100\s)"));
    EXPECT_THAT(help.out, ::testing::ContainsRegex(R"(--write-timeout \S*=120\s)"));
}

// A lone call is recorded on its own thread and concurrent ones are batched
// by the writer; the count that decides must follow every request of its
// server, and come back to zero.
TEST(HttpServer, RequestsInFlightFollowEveryRequestAndReturnToZero) {
    namespace asio = boost::asio;
    http::Router router;
    http::add_route(router, {"GET"}, "/count", [](http::Request& req) -> asio::awaitable<http::Response> {
        co_return http::json_response(200, bj::object{{"n", req.in_flight->load()}});
    });
    // Stays in flight until the test lets it go.
    static std::atomic<bool> entered{false}, release{false};
    entered = release = false;
    http::add_route(router, {"GET"}, "/slow", [](http::Request&) -> asio::awaitable<http::Response> {
        entered = true;
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!release) {
            t.expires_after(std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return http::json_response(200, bj::object{});
    });
    tt_test::RunningApp first{router}, second{router};
    auto count = [&](const tt_test::RunningApp& app) {
        return json::parse_object(tt_test::call("GET", app.url() + "/count", {}, "").body)->at("n").as_int64();
    };
    EXPECT_EQ(count(first), 1);
    std::thread slow([&] { tt_test::call("GET", first.url() + "/slow", {}, ""); });
    ASSERT_TRUE(tt_test::eventually([] { return entered.load(); }));
    EXPECT_EQ(count(first), 2);
    EXPECT_EQ(count(second), 1) << "another server's requests are its own";
    release = true;
    slow.join();
    EXPECT_TRUE(tt_test::eventually([&] { return http::requests_in_flight(*first.server) == 0; }));
}

// An answer larger than the socket takes at once is written in place as
// far as it goes and awaited for the rest: it arrives whole, and a client
// that stops reading is cut off at the write deadline.
TEST(HttpServer, AnAnswerLargerThanTheSendBufferArrivesWholeOrEndsAtTheWriteDeadline) {
    namespace asio = boost::asio;
    static const std::string BIG = [] {
        std::string b(32 * 1024 * 1024, ' ');
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 23);
        return b;
    }();
    http::Router router;
    http::add_route(router, {"GET"}, "/big", [](http::Request&) -> asio::awaitable<http::Response> {
        http::Response r;
        r.status = 200;
        r.body = BIG;
        co_return r;
    });
    tt_test::RunningApp patient{router};
    auto whole = tt_test::call("GET", patient.url() + "/big", {}, "");
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == BIG) << "got " << whole.body.size() << " bytes";

    http::ServerOptions opts;
    opts.write_timeout = std::chrono::seconds(1);
    tt_test::RunningApp strict{router, opts};
    asio::io_context io;
    asio::ip::tcp::socket idle(io);
    idle.connect({asio::ip::make_address("127.0.0.1"), http::port(*strict.server)});
    asio::write(idle, asio::buffer(std::string("GET /big HTTP/1.1\r\nHost: x\r\n\r\n")));
    // Not read until the server gave up: the answer stops at the write
    // deadline, long before the two-minute wait for a next request would.
    ASSERT_TRUE(tt_test::eventually([&] { return idle.available() > 0; }));
    EXPECT_TRUE(
        tt_test::eventually([&] { return http::requests_in_flight(*strict.server) == 0; }, std::chrono::seconds(30)));
    std::size_t got = 0;
    boost::system::error_code ec;
    std::vector<char> buf(1 << 16);
    while (!ec) got += idle.read_some(asio::buffer(buf), ec);
    EXPECT_LT(got, BIG.size());
}

// Answers and upstream requests are written from these lines: the order
// kept, framing left to the writer, and no value may open a field of its own.
TEST(HttpMessage, FieldsKeepTheirOrderLeaveFramingOutAndRefuseLineBreaks) {
    std::string out;
    http::append_fields(
        out, {{"X-A", "1"}, {"Content-Length", "9"}, {"Host", "h"}, {"Connection", "close"}, {"x-b", "2"}}, "host");
    EXPECT_EQ(out, "X-A: 1\r\nx-b: 2\r\n");
    for (const std::string& bad : {std::string("v\r\nX-Injected: 1"), std::string("v\nX"), std::string("v\0x", 3)}) {
        std::string ignored;
        EXPECT_THROW(http::append_fields(ignored, {{"X-A", bad}}), std::invalid_argument);
        EXPECT_THROW(http::append_fields(ignored, {{bad, "v"}}), std::invalid_argument);
    }
}
