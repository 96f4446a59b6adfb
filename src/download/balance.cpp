#include <algorithm>
#include <cmath>

#include "download/download.h"
#include "download/internals.h"

namespace veltrano {

namespace {

constexpr auto kHealthEvery = std::chrono::seconds(1);
constexpr auto kBalanceEvery = std::chrono::milliseconds(200);
// How long a link's rate is remembered: long enough to smooth the bursts of
// a shaped link, short enough to follow a link that slows down.
constexpr double kRateMemorySeconds = 5.0;
// A link's rate counts once it was measured for this long.
constexpr double kRateSettleSeconds = 1.0;
// Below this a tail is not worth a new request, however slow its section.
constexpr int64_t kMinTakeOver = 64 * 1024;

// A link whose transfers all receive nothing for this long while other
// links deliver (or stand idle) has lost its path (a port dropped on the
// way, which the link's probe does not see): its sections move on without
// waiting for the stall time-out.
constexpr auto kStallMoveAfter = std::chrono::seconds(5);
// A transfer silent for this long is not split by the take-over.
constexpr auto kSilentNoSplit = std::chrono::seconds(1);
// How long such a link gets no new sections unless it delivers meanwhile;
// doubled for each stall of the link in the run, up to the longest.
constexpr auto kStallBench = std::chrono::seconds(30);
constexpr auto kLongestBench = std::chrono::seconds(240);

// Chunk tasks still running, apart from the watch itself (which holds one).
bool tasksLeftLocked(const DownloadRun& run) { return run.pending > 1; }

// Moves the sections whose transfers have received nothing for a while,
// when another eligible link delivers or stands idle, and benches their
// links. A link that delivers is benched no more. Caller holds the job's lock.
void moveStalledLocked(DownloadRun& run, const std::vector<std::string>& flowing,
                       const std::set<std::string>& eligible,
                       std::chrono::steady_clock::time_point now) {
    for (const std::string& name : flowing) run.stalledUntil.erase(name);
    std::set<std::string> able;  // links a section could go on on now
    for (const std::string& name : flowing) {
        if (eligible.contains(name)) able.insert(name);
    }
    for (const std::string& name : eligible) {
        const bool busy = std::ranges::any_of(
            run.attempts, [&](const auto& entry) { return entry.second.link == name; });
        if (!busy) able.insert(name);
    }
    // A link is silent when none of its transfers received anything for a
    // while: one connection starved for a moment on a loaded link, while
    // its others deliver, is no path fault.
    std::map<std::string, std::chrono::steady_clock::time_point> heard;
    for (const auto& [index, attempt] : run.attempts) {
        auto& at = heard[attempt.link];
        at = std::max(at, attempt.lastByte);
    }
    for (auto& [index, attempt] : run.attempts) {
        if (now - heard[attempt.link] < kStallMoveAfter) continue;
        const bool elsewhere = std::ranges::any_of(able, [&](const std::string& name) {
            return name != attempt.link && !DownloadInternals::stalledLocked(run, name, now);
        });
        if (!elsewhere) continue;
        if (!DownloadInternals::stalledLocked(run, attempt.link, now)) {
            const int n = std::min(++run.stalls[attempt.link], 4);
            run.stalledUntil[attempt.link] = now + std::min<std::chrono::steady_clock::duration>(
                                                       kStallBench * (1 << (n - 1)), kLongestBench);
        }
        run.moved.insert(index);
        attempt.scope->cancel();
    }
}

}  // namespace

bool DownloadInternals::stalledLocked(const DownloadRun& run, const std::string& link,
                                      std::chrono::steady_clock::time_point now) {
    const auto it = run.stalledUntil.find(link);
    return it != run.stalledUntil.end() && it->second > now;
}

std::vector<Link> DownloadInternals::withoutStalled(const Job& job, const DownloadRun& run,
                                                    std::vector<Link> links) {
    std::vector<Link> kept;
    {
        MutexLock g(job.mu);
        const auto now = std::chrono::steady_clock::now();
        for (const Link& l : links) {
            if (!stalledLocked(run, l.name, now)) kept.push_back(l);
        }
    }
    return kept.empty() ? links : kept;
}

// A link that turned unhealthy, went down or was switched off drops out of
// the eligible list within a health pass; its transfers end at once, so
// their sections go on from their part files on another link instead of
// waiting for the stall time-out.
void DownloadInternals::watchHealth(Downloader& d, const std::shared_ptr<Job>& job,
                                    const std::shared_ptr<DownloadRun>& run) {
    std::map<std::string, int64_t> seen;  // received per link at the last look
    MutexLock lock(job->mu);
    while (tasksLeftLocked(*run) && !run->scope->cancelled()) {
        if (lock.waitFor(job->changed, kHealthEvery,
                         [&] { return !tasksLeftLocked(*run) || run->scope->cancelled(); }))
            break;
        std::vector<std::string> flowing;
        int64_t all = 0;
        for (const auto& [name, total] : job->received) {
            if (total > seen[name]) flowing.push_back(name);
            seen[name] = total;
            all += total;
        }
        constexpr size_t kRateSamples = 6;  // five seconds of rate
        const auto at = std::chrono::steady_clock::now();
        job->rateSamples.emplace_back(at, all);
        if (job->rateSamples.size() > kRateSamples)
            job->rateSamples.erase(job->rateSamples.begin());
        lock.unlock();
        if (d.deps_.linkFlowing) {
            for (const std::string& name : flowing) d.deps_.linkFlowing(name);
        }
        std::set<std::string> good;
        const std::vector<Link> now = d.linksForJob(*job);
        for (const Link& l : now) good.insert(l.name);
        lock.lock();
        // A cap lowered (or raised) meanwhile holds from now on.
        for (const Link& l : now) setCapLeftLocked(*run, l);
        if (!job->Duplicate) moveStalledLocked(*run, flowing, good, at);  // a race handles its own
        if (good.empty()) continue;  // nowhere to go: what still flows may finish
        for (const auto& [index, attempt] : run->attempts) {
            if (good.contains(attempt.link)) continue;
            run->moved.insert(index);
            attempt.scope->cancel();
        }
    }
    releaseLocked(*job, *run);
}

// Spread mode places sections round-robin, whatever the links' speeds: a
// link that is done with its own sections takes the tail of one that lags
// on a slower link, until the work left is balanced.
void DownloadInternals::balance(Downloader& d, const std::shared_ptr<Job>& job,
                                const std::shared_ptr<DownloadRun>& run) {
    struct Meter {
        int64_t last = 0;
        double bytes = 0;    // decayed bytes received while busy
        double seconds = 0;  // decayed time busy
    };
    std::map<std::string, Meter> meters;
    std::vector<std::string> names;
    {
        MutexLock g(job->mu);
        if (job->Mode != DownloadMode::spread || job->Duplicate) return;
    }
    auto last = std::chrono::steady_clock::now();
    auto nextLinks = last;
    std::set<std::string> wasBusy;
    std::set<int> splitting;  // sections being split; guarded by job->mu
    MutexLock lock(job->mu);
    while (!lock.waitFor(job->changed, kBalanceEvery, [&] { return run->pending == 0; })) {
        if (run->scope->cancelled() || run->fileChanged || run->sizeSeen) continue;
        const auto now = std::chrono::steady_clock::now();
        const double dt = std::chrono::duration<double>(now - last).count();
        last = now;
        const double keep = std::exp(-dt / kRateMemorySeconds);
        std::set<std::string> busy;
        std::vector<RunningSection> running;
        for (const auto& [index, attempt] : run->attempts) {
            busy.insert(attempt.link);
            const ChunkState& c = job->Chunks[static_cast<size_t>(index)];
            // A silent transfer is not split: its head would be asked of a
            // link that may have lost its path; it may only move whole.
            if (!c.Done && !splitting.contains(index))
                running.push_back({index, attempt.link, c.length() - c.Bytes,
                                   now - attempt.lastByte >= kSilentNoSplit});
        }
        std::map<std::string, double> rates;
        for (const auto& [name, total] : job->received) {
            Meter& m = meters[name];
            // Only time spent fetching counts: an idle link keeps the rate
            // it had while it worked.
            if (busy.contains(name) && wasBusy.contains(name)) {
                m.bytes = m.bytes * keep + static_cast<double>(total - m.last);
                m.seconds = m.seconds * keep + dt;
            }
            m.last = total;
            if (m.seconds >= kRateSettleSeconds) rates[name] = m.bytes / m.seconds;
        }
        wasBusy = busy;
        if (now >= nextLinks) {
            // Asked without the job's lock: a health pass may hold the
            // answer back for seconds, and the transfers need the lock.
            lock.unlock();
            names.clear();
            for (const Link& l : d.linksForJob(*job)) names.push_back(l.name);
            lock.lock();
            nextLinks = now + kHealthEvery;
        }
        if (!splitting.empty()) continue;  // the links' loads are about to change
        std::vector<std::string> idle;
        for (const std::string& name : names) {
            if (!busy.contains(name) && !stalledLocked(*run, name, now)) idle.push_back(name);
        }
        const std::vector<TakeOver> picks = planTakeOver(rates, running, idle, kMinTakeOver);
        // Side by side: each split waits for its section to stop.
        for (const TakeOver& t : picks) {
            splitting.insert(t.index);
            ++run->pending;         // the run does not end while a split is under way
            wasBusy.erase(t.link);  // its new transfers start from nothing
            d.spawn([&d, job, run, t, &splitting] {
                (void)d.splitSection(job, run, t.index, t.share, t.link);
                MutexLock g(job->mu);
                splitting.erase(t.index);
                releaseLocked(*job, *run);
            });
        }
    }
}

}  // namespace veltrano
