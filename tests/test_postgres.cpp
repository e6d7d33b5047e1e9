// The shared ledger on PostgreSQL, beyond what the conformance suite checks
// for every store: where the URL comes from, what is said when the server
// cannot be reached, the versioned schema, copying a local ledger, and
// `tokentally serve` processes sharing one database (budgets across them,
// kill -9, the server stopped under load). Each test gets a new database on
// the program's throw-away cluster.
#include "support/pg_cluster.hpp"
#include "support/scratch.hpp"
#include "support/serve_process.hpp"

#include "tokentally/base/config.hpp"
#include "tokentally/guards/spend_state.hpp"
#include "tokentally/store/copy.hpp"
#include "tokentally/store/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

namespace {

namespace store = tokentally::store;
namespace http = tokentally::http;
using namespace std::chrono_literals;

// Sets an environment variable for the life of the holder (serve processes
// started meanwhile inherit it).
struct EnvVar {
    std::string name;
    EnvVar(std::string n, const std::string& value) : name(std::move(n)) { setenv(name.c_str(), value.c_str(), 1); }
    ~EnvVar() { unsetenv(name.c_str()); }
};

class Postgres : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = tt_test::pg_unavailable()) GTEST_SKIP() << *why;
        url = tt_test::pg_database();
    }
    tt_test::Scratch s;
    std::string url;

    std::string bin() const { return std::getenv("TOKENTALLY_BIN"); }
    std::int64_t rows() const { return std::stoll(tt_test::pg_query(url, "SELECT count(*) FROM calls")); }
};

std::string chat(const std::string& session) {
    return R"({"model": "gpt-4o", "messages": [{"role": "user", "content": ")" + session + "\"}]}";
}

http::Headers headers(const tt_test::MockServer& upstream, const std::string& session, const std::string& tag) {
    return {{"X-Tokentally-Target", upstream.url()}, {"X-Tokentally-Session", session}, {"X-Tokentally-Tag", tag}};
}

int post(const tt_test::ServeProcess& proxy, const tt_test::MockServer& upstream, const std::string& session,
         const std::string& tag = "default") {
    try {
        return tt_test::call("POST", proxy.url() + "/v1/chat/completions", headers(upstream, session, tag),
                             chat(session))
            .status;
    } catch (const std::exception&) {
        return -1;
    }
}

std::set<std::string> recorded_sessions(const std::string& url) {
    std::set<std::string> sessions;
    std::string out = tt_test::pg_query(url, "SELECT session_id FROM calls");
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        sessions.insert(out.substr(at, end - at));
        at = end + 1;
    }
    return sessions;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The lines of `text` that hold `needle`, each with its newline.
std::string lines_with(const std::string& text, const std::string& needle) {
    std::string found;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.find(needle) != std::string::npos) found += line + "\n";
        at = end + 1;
    }
    return found;
}

TEST_F(Postgres, TheLedgerUrlComesFromTheEnvironmentFirstThenTheConfiguration) {
    EXPECT_EQ(store::default_location(), s.db_path()) << "nothing set: ledger.db as always";
    s.write_config("[ledger]\nurl = \"" + url + "\"\n");
    EXPECT_EQ(store::default_location(), url);
    {
        EnvVar env("TOKENTALLY_LEDGER_URL", "postgresql://elsewhere/db");
        EXPECT_EQ(store::default_location(), "postgresql://elsewhere/db");
    }
    s.write_config("[ledger]\nurl = 5\n");
    EXPECT_EQ(store::default_location(), s.db_path()) << "an unusable setting leaves ledger.db";
}

TEST_F(Postgres, AnUnreachableServerIsNamedByHostAndNeverByPassword) {
    try {
        store::open("postgresql://alice:s3cret@127.0.0.1:1/team");
        FAIL() << "opened a store on a port nothing listens on";
    } catch (const std::exception& e) {
        std::string what = e.what();
        EXPECT_NE(what.find("postgresql://alice@127.0.0.1:1/team"), std::string::npos) << what;
        EXPECT_EQ(what.find("s3cret"), std::string::npos) << what;
    }
    auto r =
        tt_test::run("TOKENTALLY_LEDGER_URL='postgresql://alice:s3cret@127.0.0.1:1/team' " + bin() + " summary 2>&1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("127.0.0.1"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
}

// `[ledger] synchronous = "full"` makes every session of the store wait for
// the server's disk at each commit; the default does not, and a URL that
// names the setting wins. Seen by the server: a trigger notes the setting
// of the session that inserts each call.
TEST_F(Postgres, SynchronousSettingReachesTheSessions) {
    store::open(url)->calls().init();
    tt_test::pg_query(url,
                      "CREATE TABLE seen (id bigint, setting text); "
                      "CREATE FUNCTION note() RETURNS trigger AS $$ BEGIN INSERT INTO seen "
                      "VALUES (NEW.id, current_setting('synchronous_commit')); RETURN NEW; END $$ LANGUAGE plpgsql; "
                      "CREATE TRIGGER note AFTER INSERT ON calls FOR EACH ROW EXECUTE FUNCTION note()");
    std::string url_on = url + "&options=-csynchronous_commit%3Don";
    for (auto [where, d] : {std::pair(url, store::Durability::normal), std::pair(url, store::Durability::full),
                            std::pair(url_on, store::Durability::normal)}) {
        store::CallRecord rec{.status = 200};
        const store::CallRecord* rows[] = {&rec};
        store::open(where, d)->calls().append(rows);
    }
    EXPECT_EQ(tt_test::pg_query(url, "SELECT string_agg(setting, ' ' ORDER BY id) FROM seen"), "off on on");
}

TEST_F(Postgres, TheSchemaIsVersionedAndANewerOneIsRefused) {
    store::open(url)->calls().init();
    EXPECT_EQ(tt_test::pg_query(url, "SELECT version FROM tokentally_schema"), "2");
    store::open(url)->calls().init();
    EXPECT_EQ(tt_test::pg_query(url, "SELECT count(*) FROM tokentally_schema"), "1") << "idempotent";
    // A ledger of the previous release gains the count of edits.
    tt_test::pg_query(url, "ALTER TABLE tokentally_ids DROP COLUMN edits");
    tt_test::pg_query(url, "DROP TRIGGER calls_edited ON calls");
    tt_test::pg_query(url, "UPDATE tokentally_schema SET version = 1");
    store::open(url)->calls().init();
    EXPECT_EQ(tt_test::pg_query(url, "SELECT version FROM tokentally_schema"), "2");
    auto before = store::open(url)->calls().changes();
    tt_test::pg_query(url, "DELETE FROM calls WHERE id < 0");
    EXPECT_NE(store::open(url)->calls().changes().edits, before.edits);
    tt_test::pg_query(url, "UPDATE tokentally_schema SET version = 99");
    try {
        store::open(url)->calls().init();
        FAIL() << "a schema from a later release was used";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("schema version 99"), std::string::npos) << e.what();
    }
}

// Costs and times are exact in binary, so that sums taken in a different
// order give the same figures on both backends.
TEST_F(Postgres, MigrateCopiesALocalLedgerOnceAndItsSummaryMatches) {
    constexpr int ROWS = 100000;
    {
        auto local = store::open(s.db_path());
        const double now = std::floor(store::now());
        std::vector<store::CallRecord> batch;
        for (int i = 0; i < ROWS; ++i) {
            store::CallRecord r{.model_id = i % 3 ? "openai/gpt-4o" : "anthropic/claude-3-5-haiku",
                                .tag = "t" + std::to_string(i % 5),
                                .session_id = "s" + std::to_string(i % 7),
                                .prompt_tokens = i % 100,
                                .completion_tokens = i % 11 ? std::optional<std::int64_t>(5) : std::nullopt,
                                .cost_usd = (i % 13) / 1024.0,
                                .elapsed_s = 0.25,
                                .status = i % 17 ? 200 : 500,
                                .ts = now - 90000 + i * 0.875};  // in order, as a proxy writes them
            if (i % 1000 == 0) r.requested_model = "openai/gpt-4o";
            if (i % 500 == 0) r.cache_read_tokens = 7;
            batch.push_back(r);
            if (batch.size() == 5000 || i == ROWS - 1) {
                std::vector<const store::CallRecord*> refs;
                for (const auto& b : batch) refs.push_back(&b);
                local->calls().append(refs);
                batch.clear();
            }
        }
    }
    auto first = tt_test::run(bin() + " ledger migrate --to '" + url + "' 2>/dev/null");
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_NE(first.out.find("Copied 100000 of 100000 calls"), std::string::npos) << first.out;
    EXPECT_EQ(first.out.find("?host"), std::string::npos) << "the shared ledger is named without its query";
    EXPECT_EQ(rows(), ROWS);

    for (const char* report : {"summary --hours 48", "history", "sessions --hours 48", "spend --tag t3"}) {
        auto local = tt_test::run(bin() + " " + report + " --json");
        auto shared = tt_test::run("TOKENTALLY_LEDGER_URL='" + url + "' " + bin() + " " + report + " --json");
        ASSERT_EQ(local.status, 0);
        EXPECT_EQ(shared.out, local.out) << report;
    }
    auto second = tt_test::run(bin() + " ledger migrate --to '" + url + "' 2>/dev/null");
    EXPECT_NE(second.out.find("Copied 0 of 100000 calls"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("(100000 already there)"), std::string::npos) << second.out;
    EXPECT_EQ(rows(), ROWS);
}

TEST_F(Postgres, TwoProxiesShareEveryRowAndATagBudget) {
    tt_test::MockServer upstream(tt_test::chat_or_stream);
    // Any priced call spends more than this tag's budget.
    s.write_config("[budgets.tags.team]\ndaily = 0.0000001\n");
    EnvVar env("TOKENTALLY_LEDGER_URL", url);
    tt_test::ServeProcess a(s.home, s.data, s.root + "/a.log"), b(s.home, s.data, s.root + "/b.log");

    constexpr int CLIENTS = 200;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c)
        clients.emplace_back([&, c] {
            if (post(c % 2 ? a : b, upstream, "c-" + std::to_string(c)) == 200) ++answered;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered.load(), CLIENTS);
    EXPECT_EQ(rows(), CLIENTS);
    auto summary = tt_test::run("TOKENTALLY_LEDGER_URL='" + url + "' " + bin() + " summary --json");
    EXPECT_NE(summary.out.find("\"calls\": 200"), std::string::npos) << summary.out;

    ASSERT_EQ(post(a, upstream, "spend", "team"), 200);
    EXPECT_EQ(post(b, upstream, "refused", "team"), 429) << "the other proxy reads the spend of the first";
}

// Rows deleted or corrected through psql are counted as they now are by the
// next budget check of every proxy on the ledger.
TEST_F(Postgres, EditsThroughPsqlAreSeenByTheNextBudgetCheckOfEveryProxy) {
    tt_test::MockServer upstream(tt_test::chat_or_stream);
    s.write_config("[budgets]\ndaily = 1\n[budgets.tags.team]\ndaily = 0.5\n");
    EnvVar env("TOKENTALLY_LEDGER_URL", url);
    tt_test::ServeProcess a(s.home, s.data, s.root + "/a.log"), b(s.home, s.data, s.root + "/b.log");
    ASSERT_EQ(post(a, upstream, "first"), 200);
    tt_test::pg_query(url, "UPDATE calls SET cost_usd = 2");
    EXPECT_EQ(post(a, upstream, "over"), 429);
    EXPECT_EQ(post(b, upstream, "over"), 429);
    tt_test::pg_query(url, "DELETE FROM calls");
    EXPECT_EQ(post(b, upstream, "cleaned", "team"), 200);
    EXPECT_EQ(post(a, upstream, "cleaned"), 200);
    tt_test::pg_query(url, "UPDATE calls SET cost_usd = 0.5 WHERE tag = 'team'");
    EXPECT_EQ(post(a, upstream, "team over", "team"), 429);
    EXPECT_EQ(post(b, upstream, "team over", "team"), 429);
}

// A key changed or removed through psql moves its calls' spend: counted as
// an edit of the calls like an update of the calls themselves.
TEST_F(Postgres, KeysChangedThroughPsqlAreCountedAsEdits) {
    auto st = store::open(url);
    store::CallRecord keyed{.cost_usd = 1.0, .status = 200, .key = "ci"};
    const store::CallRecord* rows[] = {&keyed, &keyed};
    st->calls().append(rows);
    std::int64_t edits = st->calls().changes().edits;
    st->calls().append(rows);
    EXPECT_EQ(st->calls().changes().edits, edits) << "appending keyed calls is no edit";
    tt_test::pg_query(url, "UPDATE call_keys SET key = 'alice' WHERE call_id = (SELECT min(call_id) FROM call_keys)");
    EXPECT_EQ(st->calls().changes().edits, edits + 1);
    tt_test::pg_query(url, "DELETE FROM call_keys WHERE key = 'ci'");
    EXPECT_EQ(st->calls().changes().edits, edits + 2);
    double day = store::now() - 86400;
    EXPECT_EQ(st->calls().spend_since(std::vector<store::SpendWindow>{{day, std::nullopt, "alice"}}),
              std::vector<double>{1.0});
}

TEST_F(Postgres, ExactCacheHitsAreCountedAloneOrWithTheirCallsRows) {
    auto st = store::open(url);
    st->exact_cache().put("k", "{}");
    EXPECT_EQ(st->exact_cache().find("k", 0), "{}");
    st->exact_cache().count_hit("k");
    store::CallRecord hit{.status = 200, .exact_cache_hit = "k"};
    store::CallRecord other{.status = 200, .exact_cache_hit = "no such entry"};
    const store::CallRecord* batch[] = {&hit, &other, &hit};
    st->calls().append(batch);
    EXPECT_EQ(tt_test::pg_query(url, "SELECT hit_count FROM exact_cache"), "3");
    EXPECT_EQ(rows(), 3);
}

// A ledger an earlier release made has no call_keys: the spend kept in
// memory of a process starting on it reads its calls, not an empty ledger.
TEST_F(Postgres, ALedgerWithoutTheKeysTableIsBroughtUpToDateByItsFirstReader) {
    {
        auto st = tokentally::store::open(url);
        tokentally::store::CallRecord rec{.model_id = "openai/gpt-4o", .cost_usd = 1.5, .status = 200};
        const tokentally::store::CallRecord* rows[] = {&rec};
        st->calls().append(rows);
    }
    tt_test::pg_query(url, "DROP TABLE call_keys; DROP TABLE rate_limited");
    auto st = tokentally::store::open(url);
    auto spend = tokentally::spend_state::make(st);
    const tokentally::store::SpendWindow day[] = {{tokentally::store::now() - 86400, std::nullopt}};
    EXPECT_EQ(tokentally::spend_state::spend_since(*spend, day), std::vector<double>{1.5});
    EXPECT_EQ(st->calls().spend_since(std::vector<tokentally::store::SpendWindow>{{0, std::nullopt, "ci"}}),
              std::vector<double>{0.0});
    EXPECT_TRUE(st->calls().rate_limited_since(0).empty());
}

TEST_F(Postgres, EveryAnswerGivenBeforeAKillHasItsRow) {
    tt_test::MockServer upstream(tt_test::chat_or_stream);
    EnvVar env("TOKENTALLY_LEDGER_URL", url);
    tt_test::ServeProcess proxy(s.home, s.data, s.root + "/serve.log");
    std::atomic<int> answered{0}, failed{0};
    std::mutex mu;
    std::set<std::string> sessions;
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; i < 100000; ++i) {
                std::string session = "k-" + std::to_string(c) + "-" + std::to_string(i);
                if (post(proxy, upstream, session) != 200) {
                    ++failed;
                    return;
                }
                std::lock_guard lock(mu);
                sessions.insert(session);
                ++answered;
            }
        });
    while (answered.load() < 400 && failed.load() == 0) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(failed.load(), 0) << "a call failed before the kill; see " << proxy.log_path;
    proxy.kill_hard();
    for (auto& t : clients) t.join();
    auto recorded = recorded_sessions(url);
    EXPECT_EQ(static_cast<std::int64_t>(recorded.size()), rows()) << "a call was recorded twice";
    for (const auto& session : sessions) EXPECT_TRUE(recorded.count(session)) << session << " has no row";
}

TEST_F(Postgres, TheServerStoppedUnderLoadFailsCallsLogsOnceAndRecoversByItself) {
    tt_test::MockServer upstream(tt_test::chat_or_stream);
    EnvVar env("TOKENTALLY_LEDGER_URL", url);
    tt_test::ServeProcess proxy(s.home, s.data, s.root + "/serve.log");
    ASSERT_EQ(post(proxy, upstream, "before"), 200);

    std::atomic<bool> stop{false};
    std::atomic<int> ok{0}, server_errors{0}, other{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; !stop; ++i) {
                int status = post(proxy, upstream, "o-" + std::to_string(c) + "-" + std::to_string(i));
                (status == 200 ? ok : status == 500 ? server_errors : other)++;
            }
        });
    tt_test::pg_stop();
    auto stopped = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);  // the outage itself, not a wait for a result
    int failed_during = server_errors.load();
    tt_test::pg_start();
    auto started = std::chrono::steady_clock::now();
    int ok_at_start = ok.load();
    EXPECT_TRUE(tt_test::eventually([&] { return ok.load() > ok_at_start + 10; }, 60s));
    auto recovered = std::chrono::steady_clock::now();
    stop = true;
    for (auto& t : clients) t.join();

    std::cout << "calls failed with 500 during the outage: " << failed_during << ", first answers "
              << std::chrono::duration_cast<std::chrono::milliseconds>(recovered - started).count()
              << " ms after the server was back (" << std::chrono::duration<double>(started - stopped).count()
              << " s down)\n";
    EXPECT_GT(failed_during, 0);
    EXPECT_EQ(other.load(), 0) << "every call answered either way";
    std::string log = tt_test::read_file(proxy.log_path);
    // One line for the outage and one when it ends. A connection opened
    // while the server is still stopping may succeed once and then die: the
    // stop then reads as two short outages, each told once, never more.
    std::size_t outages =
        occurrences(log, "went away; calls are not recorded") + occurrences(log, "is unreachable; calls");
    EXPECT_GE(outages, 1u) << log.substr(0, 4000);
    EXPECT_LE(outages, 2u) << log.substr(0, 4000);
    EXPECT_EQ(occurrences(log, "is reachable again"), outages);
    // The line says why, and the calls it fails add none of their own.
    EXPECT_NE(log.find("calls are not recorded until it is back: "), std::string::npos);
    std::string complaints = lines_with(log, "warning") + lines_with(log, "error");
    EXPECT_EQ(occurrences(complaints, "\n"), outages) << complaints;
    EXPECT_EQ(rows(), ok.load() + 1) << "every answered call has its row";
}

}  // namespace
