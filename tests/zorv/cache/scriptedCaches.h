// Caches whose behaviour a test scripts and whose calls it reads back.
//
// Every call lands in one shared Journal as "<cache name>:<call>", so a test
// sees the order of calls across caches. Clones are named after their source
// with a "'" appended and write to the same journal; the journal also counts
// live caches, so a test sees that every cache was deleted exactly once.
// A release can be scripted to fail, as a cache whose write-back fails would;
// so can a binding and a removeAll.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/mappingFixture.h"
#include "zorv/cache/interface/cacheLock.h"
#include "zorv/cache/interface/extendedCache.h"
#include "zorv/cache/strategy/strategySelector.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/timeStamp.h"

namespace zorvtest {

struct Journal {
    std::vector<std::string> events;
    int liveCaches = 0;
    std::mutex m; // calls may come from a cache keeper's thread

    void add(const std::string& name, const std::string& call) {
        std::lock_guard<std::mutex> g(m);
        events.push_back(name + ":" + call);
    }
    // The events of one cache, without its name.
    std::vector<std::string> of(const std::string& name) const {
        std::vector<std::string> out;
        for (const std::string& e : events)
            if (e.compare(0, name.size() + 1, name + ":") == 0) out.push_back(e.substr(name.size() + 1));
        return out;
    }
};

// The message of the exception of type E that f raises.
template <class E> std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// A lock on a throw-away object; the scripted caches hand it out.
class DummyLock : public zorv::CacheLock {
public:
    zorv::DatabaseObject& getObject() override { return object; }
    zorv::CacheLock& addLock(bool) override { return *this; }
    void rmLock() override {}

private:
    app::Person object;
};

// A lock that, like an entry of the ARC and LRU caches, keeps a copy of the
// strategy it was handed out under and reports its cost through it: the
// cost when taken, minus the cost when given back (then it deletes itself).
class ReportingLock : public zorv::CacheLock {
public:
    ReportingLock(const zorv::Strategy& strat, long cost) : strat(strat), cost(cost) {
        this->strat.wakeUpMaintainer(cost);
    }
    zorv::DatabaseObject& getObject() override { return object; }
    zorv::CacheLock& addLock(bool) override { return *this; }
    void rmLock() override {
        strat.wakeUpMaintainer(-cost);
        delete this;
    }

private:
    zorv::Strategy strat;
    long cost;
    app::Person object;
};

// A plain cache that records its calls. Its clear fails when asked to.
class RecordingCache : public zorv::Cache {
public:
    RecordingCache(Journal& journal, std::string name) : journal(journal), name(std::move(name)) {
        ++journal.liveCaches;
    }
    ~RecordingCache() override {
        releaseBeforeDestroy();
        journal.add(name, "~");
        --journal.liveCaches;
    }

    void clear() override {
        // The binding is still there while a release clears.
        journal.add(name, isConnectionSet() ? "clear(bound)" : "clear");
        if (failClear) throw zorv::ZorvException("clear failed");
    }
    zorv::CacheLock& makePersistent(const zorv::PersIdentification&, zorv::DatabaseObject&) override {
        journal.add(name, "makePersistent");
        return lock;
    }
    zorv::CacheLock& getCacheLock(const zorv::PersIdentification&, bool rdonly) override {
        journal.add(name, rdonly ? "getCacheLock(rd)" : "getCacheLock(wr)");
        return lock;
    }
    void dbDelete(const zorv::PersIdentification&) override { journal.add(name, "dbDelete"); }
    void cacheDelete(const zorv::PersIdentification&) override { journal.add(name, "cacheDelete"); }
    void updateDirty() override { journal.add(name, "updateDirty"); }
    void removeAll() override {
        journal.add(name, "removeAll");
        if (failRemoveAll) throw zorv::ZorvException("removeAll failed");
    }
    zorv::Cache* clone() override { return new RecordingCache(journal, name + "'"); }

    void setConnection(zorv::Connection* conn) override {
        journal.add(name, conn != nullptr ? "bind" : "release");
        if (conn == nullptr && failRelease) throw zorv::ZorvException("release failed");
        if (conn != nullptr && failBind) throw zorv::ZorvException("bind failed");
        Cache::setConnection(conn);
    }
    bool callingThreadHoldsEntry() const override { return holdsForCaller; }

    bool failClear = false;
    bool failRelease = false;    // a release fails before it changes anything
    bool failBind = false;       // so does a binding
    bool failRemoveAll = false;  // removeAll fails, dropping nothing
    bool holdsForCaller = false; // what callingThreadHoldsEntry answers

private:
    Journal& journal;
    const std::string name;
    DummyLock lock;
};

// An extended cache over a scripted queue of entries (worst first). It
// records which selector each twin was given and, like the real extended
// caches, imposes its limits with that selector at the end of each twin.
class ScriptedExtendedCache : public zorv::ExtendedCache {
public:
    struct Entry {
        long value;
        long cost;
    };

    ScriptedExtendedCache(Journal& journal, std::string name, zorv::StrategySelector* ownSel = nullptr)
        : ExtendedCache(zorv::cacheValueMin, zorv::cacheValueMax, ownSel), journal(journal),
          name(std::move(name)) {
        ++journal.liveCaches;
    }
    ScriptedExtendedCache(Journal& journal, std::string name, const zorv::Strategy& strat)
        : ExtendedCache(zorv::cacheValueMin, zorv::cacheValueMax, strat), journal(journal), name(std::move(name)) {
        ++journal.liveCaches;
    }
    ~ScriptedExtendedCache() override {
        releaseBeforeDestroy();
        journal.add(name, "~");
        --journal.liveCaches;
    }

    long getActiveCost() override {
        long sum = 0;
        for (const Entry& e : entries) sum += e.cost;
        return sum;
    }
    long getWorstValue(const zorv::TimeStamp&) override {
        return entries.empty() ? zorv::cacheValueMax : entries.front().value;
    }
    long removeWorst() override {
        if (entries.empty() || stuck) return 0;
        const long change = -entries.front().cost;
        entries.pop_front();
        ++removed;
        return change;
    }
    bool maintainerStep(long& costChange) override {
        ++steps;
        if (onStep) onStep();
        if (failStep) {
            costChange = failingStepChange;
            throw zorv::ZorvException("step failed");
        }
        costChange = -1;
        if (pendingSteps == 0) return false;
        --pendingSteps;
        return true;
    }

    long getSleepTime(const zorv::TimeStamp& current, long minValue) override {
        return sleep >= 0 ? sleep : ExtendedCache::getSleepTime(current, minValue);
    }
    bool isMultiThreaded() const override { return multiThreaded; }
    bool hasHeldEntries() const override { return held; }

    void setConnection(zorv::Connection* conn) override {
        if (conn == nullptr) {
            releasing();
        } else {
            journal.add(name, "bind");
        }
        ExtendedCache::setConnection(conn);
    }
    zorv::Cache* clone() override { return new ScriptedExtendedCache(journal, name + "'", getExternalSelector()); }

    // What the plain forms pass: the external selector, else the default one.
    const zorv::StrategySelector& ownSelector() const { return getStrategySelector(); }

    std::deque<Entry> entries;
    bool stuck = false;       // removeWorst frees nothing
    bool failRelease = false; // a release fails before it changes anything
    int removed = 0;
    int pendingSteps = 0; // maintainer steps that still report work
    int steps = 0;
    const zorv::StrategySelector* lastSel = nullptr;
    // The object a makePersistent twin enters costs this much.
    long newEntryCost = 0;
    bool failStep = false;       // maintainerStep throws
    long failingStepChange = 0;  // the cost change a failing step passes out first
    bool multiThreaded = true;   // what isMultiThreaded answers
    bool held = false;           // what hasHeldEntries answers
    long sleep = -1;             // getSleepTime's answer; negative: the default
    long holdCost = 0;           // > 0: getCacheLock hands out ReportingLocks of this cost
    std::function<void()> onStep;  // run at the start of each maintainerStep
    std::function<void()> onClear; // run by the clear twin
    std::function<void()> onGet;   // run by the getCacheLock twin
    std::function<void()> onRelease; // run by a release, before it clears

protected:
    void clear(const zorv::StrategySelector& sel) override {
        record("clear", sel);
        if (onClear) onClear();
    }
    // A composed cache's release: journalled and scripted as the plain one.
    void release(const zorv::StrategySelector& sel) override {
        releasing();
        ExtendedCache::release(sel);
    }
    zorv::CacheLock& makePersistent(const zorv::StrategySelector& sel, const zorv::PersIdentification&,
                                    zorv::DatabaseObject&) override {
        record("makePersistent", sel);
        entries.push_back(Entry{0, newEntryCost});
        imposeLimits(sel);
        return lock;
    }
    zorv::CacheLock& getCacheLock(const zorv::StrategySelector& sel, const zorv::PersIdentification& persId,
                                  bool rdonly) override {
        record(rdonly ? "getCacheLock(rd)" : "getCacheLock(wr)", sel);
        if (onGet) onGet();
        if (holdCost > 0) return *new ReportingLock(sel.select(persId), holdCost);
        return lock;
    }
    void dbDelete(const zorv::StrategySelector& sel, const zorv::PersIdentification&) override {
        record("dbDelete", sel);
    }
    void cacheDelete(const zorv::StrategySelector& sel, const zorv::PersIdentification&) override {
        record("cacheDelete", sel);
    }
    void updateDirty(const zorv::StrategySelector& sel) override { record("updateDirty", sel); }
    void removeAll(const zorv::StrategySelector& sel) override { record("removeAll", sel); }

private:
    void releasing() {
        journal.add(name, "release");
        if (failRelease) throw zorv::ZorvException("release failed");
        if (onRelease) onRelease();
    }
    void record(const std::string& call, const zorv::StrategySelector& sel) {
        journal.add(name, call);
        lastSel = &sel;
    }

    Journal& journal;
    const std::string name;
    DummyLock lock;
};

} // namespace zorvtest
