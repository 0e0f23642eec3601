// Base services: once-control, environment, locks and conditions, the
// guard that turns exceptions into results, and JSON strings.
#include "base/bss1.h"
#include "base/bss1text.h"
#include "recovery/pfm1.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

std::atomic<int> initRuns{0};
void countingInit(void* arg) {
    BSS1_Sleep(20);  // widen the window in which other threads arrive
    initRuns++;
    *static_cast<int*>(arg) = 42;
}

TEST(Bss1Once, InitialisationRunsExactlyOnceAndLaterCallersSeeItsResult) {
    static BSS1_Once once;
    int value = 0;
    std::vector<std::thread> ts;
    std::atomic<int> seen42{0};
    for (int i = 0; i < 8; i++)
        ts.emplace_back([&] {
            BSS1_InitializeOnce(&once, countingInit, &value);
            if (value == 42) seen42++;
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(initRuns.load(), 1);
    EXPECT_EQ(seen42.load(), 8);
    EXPECT_TRUE(BSS1_OnceDone(&once));
}

// Takes a recursive mutex twice, as a nested call would (the analysis does
// not follow recursion, so this helper opts out of it).
void bumpTwiceLocked(BSS1_Mutex* mutex, long* counter) NO_THREAD_SAFETY_ANALYSIS {
    mutex->Lock();
    mutex->Lock();
    ++*counter;
    mutex->Unlock();
    mutex->Unlock();
}

TEST(Bss1Lock, ARecursiveOneExcludesOtherThreadsAndAPlainOneIsHeldUntilItsScopeEnds) {
    BSS1_Mutex recursive(BSS1_MUTEX_RECURSIVE);
    long counter = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < 10000; i++) bumpTwiceLocked(&recursive, &counter);
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(counter, 40000);

    // A plain mutex is held until its scope ends and can be let go inside.
    BSS1_Mutex lock;
    auto takenElsewhere = [&lock] {
        bool taken = false;
        std::thread([&] {
            if (lock.TryLock()) {
                taken = true;
                lock.Unlock();
            }
        }).join();
        return taken;
    };
    {
        BSS1_MutexLock hold(&lock);
        EXPECT_FALSE(takenElsewhere());
        hold.Unlock();
        EXPECT_TRUE(takenElsewhere());
        hold.Lock();
        EXPECT_FALSE(takenElsewhere());
    }
    EXPECT_TRUE(takenElsewhere());
    {
        // Let go inside the scope and not taken again: the end of the scope
        // must not release it a second time.
        BSS1_MutexLock hold(&lock);
        hold.Unlock();
    }
    EXPECT_TRUE(takenElsewhere());
}

struct Mailbox {
    BSS1_Mutex mutex;
    BSS1_Condition posted;
    int value GUARDED_BY(mutex) = 0;
};

TEST(Bss1Condition, AWaitEndsWithTheSignalOrWhenItsTimeRunsOut) {
    Mailbox box;
    {
        BSS1_MutexLock hold(&box.mutex);
        long long before = BSS1_MonotonicMillis();
        EXPECT_FALSE(box.posted.WaitFor(&box.mutex, 30));
        EXPECT_GE(BSS1_MonotonicMillis() - before, 30);
        EXPECT_FALSE(box.posted.WaitUntil(&box.mutex, BSS1_MonotonicMillis() - 5));
        box.value = 1;  // still held after the timed-out waits
    }
    std::thread poster([&box] {
        BSS1_Sleep(20);
        BSS1_MutexLock hold(&box.mutex);
        box.value = 2;
        box.posted.SignalAll();
    });
    {
        BSS1_MutexLock hold(&box.mutex);
        long long deadline = BSS1_MonotonicMillis() + 10000;
        while (box.value != 2 && box.posted.WaitUntil(&box.mutex, deadline)) {
        }
        EXPECT_EQ(box.value, 2);
        EXPECT_LT(BSS1_MonotonicMillis(), deadline);
        while (box.value != 2) box.posted.Wait(&box.mutex);
    }
    poster.join();
}

TEST(Pfm1Guard, ExceptionsBecomeResultEightAndResultsPassThrough) {
    EXPECT_EQ(PFM1_Guard("ok", [] { return 5; }), 5);
    EXPECT_EQ(PFM1_Guard("alloc", []() -> int { throw std::bad_alloc(); }), PFM1_ABEND);
    EXPECT_EQ(PFM1_Guard("runtime", []() -> int { throw std::runtime_error("x"); }), PFM1_ABEND);
    EXPECT_EQ(PFM1_Guard("other", []() -> int { throw 3; }), PFM1_ABEND);
}

TEST(Bss1Json, StringsAreAlwaysValidJsonAndKeepTheirUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\tnl\n\x7f", "\"tab\\u0009nl\\u000A\\u007F\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},       // valid UTF-8 stays
        {"bad\xc3 \xff\xe2\x82", "\"bad\\u00C3 \\u00FF\\u00E2\\u0082\""},  // broken sequences are escaped
    };
    for (const auto& [text, json] : cases) {
        std::string out = "x";
        BSS1_AppendJson(&out, text);
        EXPECT_EQ(out, "x" + json) << text;
    }
}

}  // namespace
