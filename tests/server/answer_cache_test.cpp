// The folder of kept answers on its own: what is kept reads back as written,
// the folder keeps to its limit by dropping what was used longest ago, and a
// damaged or unfinished entry is never served.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/answer_cache.hpp"

namespace kqz::server {
namespace {

namespace fs = std::filesystem;

class AnswerCacheTest : public testing::Test {
  protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("kqz-answer-cache-" + std::to_string(::getpid()) + "-" +
                                               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Keeps `body` under `key` in `cache`; false when the writer refused it.
    static bool Keep(AnswerCache& cache, const std::string& key, const std::string& body) {
        auto writer = cache.Create(key, {7, {"Manager", "Row"}});
        if (!writer)
            return false;
        // In pieces, as the answer is sent.
        for (std::size_t at = 0; at < body.size(); at += 1000)
            writer->Append(std::string_view(body).substr(at, 1000));
        writer->Commit();
        return true;
    }

    static std::string ReadBack(AnswerCache& cache, const std::string& key) {
        auto entry = cache.Open(key);
        if (!entry)
            return "(none)";
        std::string body;
        char buf[777];
        for (std::size_t n; (n = entry->Read(buf, sizeof buf)) != 0;)
            body.append(buf, n);
        return body;
    }

    // Makes the entry of `key` look last used `ago` before now.
    void UsedAgo(const std::string& key, std::chrono::minutes ago) {
        fs::last_write_time(folder_ / (key + ".resp"), fs::file_time_type::clock::now() - ago);
    }

    fs::path folder_;
};

TEST_F(AnswerCacheTest, WhatIsKeptReadsBackAsWrittenWithItsHead) {
    AnswerCache cache(folder_, 1 << 20);
    const std::string body(25000, 'x');
    ASSERT_TRUE(Keep(cache, "a", body));
    auto entry = cache.Open("a");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->head().rows, 7u);
    EXPECT_EQ(entry->head().dictionary, (std::vector<std::string>{"Manager", "Row"}));
    EXPECT_EQ(ReadBack(cache, "a"), body);
    EXPECT_EQ(ReadBack(cache, "b"), "(none)");
    // A key names its parts unambiguously: moving a character from one part to the next changes it.
    const codec::WriteOptions write;
    EXPECT_NE(AnswerCache::Key("db", "11", "2103", 5, "X", write),
              AnswerCache::Key("db", "112", "103", 5, "X", write));
    EXPECT_NE(AnswerCache::Key("db", "11", "2103", 5, "X", write),
              AnswerCache::Key("db", "11", "2103", 6, "X", write));
    EXPECT_NE(AnswerCache::Key("db", "11", "2103", 5, "X", write),
              AnswerCache::Key("db", "11", "2103", 5, "X", codec::WriteOptions{6, 2}));
}

TEST_F(AnswerCacheTest, TheFolderKeepsToItsLimitDroppingWhatWasUsedLongestAgo) {
    const std::string body(6000, 'y');
    AnswerCache cache(folder_, 15000);
    ASSERT_TRUE(Keep(cache, "a", body));
    ASSERT_TRUE(Keep(cache, "b", body));
    UsedAgo("a", std::chrono::minutes(20));
    UsedAgo("b", std::chrono::minutes(10));
    // "a" is read again: now "b" is the one used longest ago.
    EXPECT_EQ(ReadBack(cache, "a"), body);
    ASSERT_TRUE(Keep(cache, "c", body));
    EXPECT_EQ(ReadBack(cache, "b"), "(none)");
    EXPECT_EQ(ReadBack(cache, "a"), body);
    EXPECT_EQ(ReadBack(cache, "c"), body);
    EXPECT_LE(cache.Bytes(), 15000u);
    // An answer larger than the whole limit is not kept, and pushes nothing out.
    ASSERT_TRUE(Keep(cache, "d", std::string(16000, 'z')));
    EXPECT_EQ(ReadBack(cache, "d"), "(none)");
    EXPECT_EQ(ReadBack(cache, "a"), body);
    EXPECT_EQ(ReadBack(cache, "c"), body);
}

TEST_F(AnswerCacheTest, ADamagedOrUnfinishedEntryIsNeverServed) {
    AnswerCache cache(folder_, 1 << 20);
    const std::string body(5000, 'w');
    // Written but never committed (the download was cut): nothing is left.
    {
        auto writer = cache.Create("cut", {1, {"Row"}});
        ASSERT_TRUE(writer);
        writer->Append(body);
    }
    EXPECT_EQ(ReadBack(cache, "cut"), "(none)");
    EXPECT_TRUE(fs::is_empty(folder_));

    ASSERT_TRUE(Keep(cache, "short", body));
    fs::resize_file(folder_ / "short.resp", fs::file_size(folder_ / "short.resp") - 1);
    EXPECT_EQ(ReadBack(cache, "short"), "(none)");
    EXPECT_FALSE(fs::exists(folder_ / "short.resp"));

    ASSERT_TRUE(Keep(cache, "longer", body));
    std::ofstream(folder_ / "longer.resp", std::ios::app) << "mais";
    EXPECT_EQ(ReadBack(cache, "longer"), "(none)");

    std::ofstream(folder_ / "other.resp") << "not an answer at all";
    EXPECT_EQ(ReadBack(cache, "other"), "(none)");

    // What a writer of an ended process left is cleared when the folder is
    // taken again; one still being written (by another server) stays.
    std::ofstream(folder_ / "x.resp.tmp.1.0") << "pela metade";
    fs::last_write_time(folder_ / "x.resp.tmp.1.0",
                        fs::file_time_type::clock::now() - std::chrono::minutes(11));
    std::ofstream(folder_ / "y.resp.tmp.2.0") << "sendo escrita";
    AnswerCache again(folder_, 1 << 20);
    EXPECT_FALSE(fs::exists(folder_ / "x.resp.tmp.1.0"));
    EXPECT_TRUE(fs::exists(folder_ / "y.resp.tmp.2.0"));
}

TEST_F(AnswerCacheTest, AFolderThatCannotBeMadeIsSaidInPortuguese) {
    std::ofstream(folder_) << "um arquivo onde a pasta estaria";
    try {
        AnswerCache cache(folder_ / "respostas", 1 << 20);
        FAIL() << "made a folder inside a file";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("não consegui criar a pasta das respostas guardadas"),
                  std::string::npos)
            << e.what();
    }
    fs::remove(folder_);
}

}  // namespace
}  // namespace kqz::server
