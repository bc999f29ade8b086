// The search of a tune run: which points it measures and which one wins, apart from how a point is
// measured, so that it can be followed on a rate surface of known shape.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "driver/tune.h"

namespace {

constexpr std::array<int, 5> VECTOR_SIZES = {1, 2, 4, 8, 16};
constexpr std::array<int, 5> GRID_SIZES = {0, 1, 2, 3, 4};
// Beyond four streams the steps grow: where more streams pay, a few more rarely matter.
constexpr std::array<int, 8> STREAM_COUNTS = {1, 2, 3, 4, 5, 6, 8, 10};
constexpr std::array<int, 2> SIEVE_MODES = {0, 1};
// The CPU sieve costs host time per prime and has its best depth low; the device sieve spreads
// the primes over the device and pays off deeper.
constexpr std::array<int, 6> CPU_SIEVE_DEPTHS = {5000, 10000, 25000, 50000, 100000, 200000};
constexpr std::array<int, 6> DEVICE_SIEVE_DEPTHS = {5000, 25000, 100000, 250000, 500000, 1000000};

template <size_t N>
std::vector<int> listed(const std::array<int, N>& values)
{
    return std::vector<int>(values.begin(), values.end());
}

std::vector<int> sieve_depths(int sieve_on_gpu, const tune_limits& limits)
{
    std::vector<int> depths;
    for (int depth : sieve_on_gpu == 1 ? DEVICE_SIEVE_DEPTHS : CPU_SIEVE_DEPTHS) {
        if (depth >= limits.sieve_primes_min && depth <= limits.sieve_primes_max) depths.push_back(depth);
    }
    // A small exponent leaves a single depth: the deepest it allows, which a run lowers the depth to.
    if (depths.empty()) depths.push_back(std::min(limits.sieve_primes_min, limits.sieve_primes_max));
    return depths;
}

int nearest(const std::vector<int>& values, int value)
{
    int best = values.front();
    for (int v : values) {
        if (std::abs(v - value) < std::abs(best - value)) best = v;
    }
    return best;
}

double median_of(std::vector<double> values)
{
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

class search {
public:
    search(const tune_limits& limits, const tune_measure& measure) : limits_(limits), measure_(measure) {}

    tune_outcome run(const tune_point& start, const std::vector<tune_point>& references)
    {
        references_ = references;
        best_ = start;
        if (!measure_once(start)) return finish(false);
        for (const tune_point& reference : references) {
            bool better = false;
            if (!(reference == best_) && !beats(reference, &better)) return finish(false);
            if (better) best_ = reference;
        }
        for (int pass = 0; pass < 2; pass++) {
            bool changed = false;
            for (int axis = 0; axis < TUNE_AXES; axis++) {
                if (!walk(static_cast<tune_axis>(axis), &changed)) return finish(false);
            }
            if (!changed) break;
        }
        // A neighbour that wins the comparison becomes the winner and is compared with its own
        // neighbours once more; what is left of the time box then goes into further rounds of
        // the last comparison.
        std::vector<tune_point> contenders;
        for (int comparison = 0; comparison < 2; comparison++) {
            contenders = contenders_of(best_);
            tune_point winner = best_;
            if (!compare(contenders, true, TUNE_CONFIRM_ROUNDS, &winner)) return finish(false);
            if (winner == best_) break;
            best_ = winner;
        }
        compare(contenders, false, TUNE_CONFIRM_ROUNDS_MAX - TUNE_CONFIRM_ROUNDS, &best_);
        return finish(true);
    }

private:
    tune_record* find(const tune_point& point)
    {
        for (tune_record& record : records_) {
            if (record.point == point) return &record;
        }
        return nullptr;
    }

    // One more measurement of the point; false when the search has to stop.
    bool measure_once(const tune_point& point)
    {
        tune_record* record = find(point);
        if (record == nullptr) {
            records_.push_back(tune_record{point, {}, false});
            record = &records_.back();
        }
        if (record->failed) return true;
        return measure_(*record);
    }

    double last_rate(const tune_point& point)
    {
        const tune_record* record = find(point);
        return record != nullptr && !record->failed && !record->rates.empty() ? record->rates.back() : -1;
    }

    // Whether the candidate beats the best point, from pairs of measurements of the two taken one
    // right after the other: a change of the machine's load between pairs then cancels out.  A
    // first pair far behind ends it.  False when the search has to stop.
    bool beats(const tune_point& candidate, bool* better)
    {
        std::vector<double> ratios;
        for (int pair = 0; pair < TUNE_REPEATS; pair++) {
            const bool candidate_first = pair % 2 == 0;
            if (!measure_once(candidate_first ? candidate : best_)) return false;
            if (!measure_once(candidate_first ? best_ : candidate)) return false;
            if (find(candidate)->failed) break;
            const double reference = last_rate(best_);
            ratios.push_back(reference > 0 ? last_rate(candidate) / reference : 2);
            if (ratios.back() < TUNE_PLAINLY_WORSE) break;
        }
        tune_record* record = find(candidate);
        *better = !record->failed && median_of(ratios) > 1;
        if (!record->failed) {
            tune_record* loser = *better ? find(best_) : record;
            loser->lost = LOSS_PAIRS;
            loser->lost_share = *better ? 1 / median_of(ratios) : median_of(ratios);
            if (*better) record->lost = LOSS_NONE;
        }
        return true;
    }

    std::vector<int> values_with_current(tune_axis axis, const tune_point& at) const
    {
        std::vector<int> values = axis_values(axis, at, limits_);
        const int current = axis_value(axis, at);
        if (std::find(values.begin(), values.end(), current) == values.end()) {
            values.insert(std::upper_bound(values.begin(), values.end(), current), current);
        }
        return values;
    }

    // Upwards from the current value while each step wins, else downwards the same way.  A point
    // compared before is not compared again: it lost to a point no better than the best now.
    bool walk(tune_axis axis, bool* changed)
    {
        const std::vector<int> values = values_with_current(axis, best_);
        const int at = static_cast<int>(std::find(values.begin(), values.end(), axis_value(axis, best_)) - values.begin());
        for (int direction : {1, -1}) {
            bool moved = false;
            for (int i = at + direction; i >= 0 && i < static_cast<int>(values.size()); i += direction) {
                const tune_point candidate = with_axis_value(best_, axis, values[i], limits_);
                bool better = false;
                if (find(candidate) == nullptr && !beats(candidate, &better)) return false;
                if (!better) break;
                best_ = candidate;
                moved = *changed = true;
            }
            if (moved) break;
        }
        return true;
    }

    // The point, its neighbours on every axis that have not failed or fallen far behind, and the
    // references however slow, so that their rates come from the same stretch of time.
    std::vector<tune_point> contenders_of(const tune_point& at)
    {
        std::vector<tune_point> contenders = {at};
        const auto add = [&contenders](const tune_point& point) {
            if (std::find(contenders.begin(), contenders.end(), point) == contenders.end()) contenders.push_back(point);
        };
        const double best_rate = find(at) != nullptr ? find(at)->rate() : -1;
        for (int axis = 0; axis < TUNE_AXES; axis++) {
            const std::vector<int> values = values_with_current(static_cast<tune_axis>(axis), at);
            const auto here = std::find(values.begin(), values.end(), axis_value(static_cast<tune_axis>(axis), at));
            for (auto next : {here - 1, here + 1}) {
                if (next < values.begin() || next >= values.end()) continue;
                const tune_point neighbour = with_axis_value(at, static_cast<tune_axis>(axis), *next, limits_);
                const tune_record* record = find(neighbour);
                const bool out = record != nullptr && (record->failed || record->rate() < TUNE_PLAINLY_WORSE * best_rate);
                if (!out) add(neighbour);
            }
        }
        for (const tune_point& reference : references_) add(reference);
        return contenders;
    }

    // Rounds over the contenders, one measurement of each per round; the winner is the contender
    // with the best median of the rounds of this comparison, which a call with fresh false
    // continues.  False when the search has to stop in a fresh comparison.
    bool compare(const std::vector<tune_point>& contenders, bool fresh, int rounds, tune_point* winner)
    {
        if (fresh) {
            comparison_first_.clear();
            for (const tune_point& point : contenders) {
                const tune_record* record = find(point);
                comparison_first_.push_back(record != nullptr ? record->rates.size() : 0);
            }
        }
        // Every other round runs backwards, so that a load that grows or falls steadily favours
        // no place in the order.
        bool stopped = false;
        for (int round = 0; round < rounds && !stopped; round++) {
            for (size_t i = 0; i < contenders.size() && !stopped; i++) {
                const size_t at = round % 2 == 0 ? i : contenders.size() - 1 - i;
                stopped = !measure_once(contenders[at]);
            }
        }
        comparison_.clear();
        double best = -1;
        for (size_t i = 0; i < contenders.size(); i++) {
            const tune_record* record = find(contenders[i]);
            if (record == nullptr || record->rates.size() <= comparison_first_[i]) continue;
            tune_record rounds_only{contenders[i], {}, record->failed};
            rounds_only.rates.assign(record->rates.begin() + static_cast<long>(comparison_first_[i]), record->rates.end());
            comparison_.push_back(rounds_only);
            if (rounds_only.rate() > best) {
                best = rounds_only.rate();
                *winner = contenders[i];
            }
        }
        for (tune_record& rounds_only : comparison_) {
            if (rounds_only.failed) continue;
            tune_record* record = find(rounds_only.point);
            const bool won = rounds_only.point == *winner;
            record->lost = rounds_only.lost = won ? LOSS_NONE : LOSS_ROUNDS;
            record->lost_share = rounds_only.lost_share = won ? 0 : rounds_only.rate() / best;
        }
        return !stopped || !fresh;
    }

    tune_outcome finish(bool complete)
    {
        // Cut short, the walk may stand on a point whose comparison is not finished; the best
        // rate measured so far wins then.
        if (!complete) {
            comparison_.clear();
            for (const tune_record& record : records_) {
                const tune_record* best = find(best_);
                if (record.rate() > (best != nullptr ? best->rate() : -1)) best_ = record.point;
            }
            // Nothing is ahead of it now.
            if (tune_record* best = find(best_)) best->lost = LOSS_NONE;
        }
        return tune_outcome{records_, comparison_, best_, complete};
    }

    tune_limits limits_;
    const tune_measure& measure_;
    std::vector<tune_record> records_;
    std::vector<tune_point> references_;
    tune_point best_{};
    // Where the rounds of the current comparison begin in each contender's rates, and those rounds.
    std::vector<size_t> comparison_first_;
    std::vector<tune_record> comparison_;
};

}  // namespace

bool operator==(const tune_point& a, const tune_point& b)
{
    return a.vector_size == b.vector_size && a.grid_size == b.grid_size && a.num_streams == b.num_streams &&
           a.sieve_on_gpu == b.sieve_on_gpu && a.sieve_primes == b.sieve_primes;
}

std::vector<int> axis_values(tune_axis axis, const tune_point& at, const tune_limits& limits)
{
    switch (axis) {
    case AXIS_VECTOR_SIZE: {
        std::vector<int> sizes;
        for (int size : VECTOR_SIZES) {
            if (size <= limits.vector_size_max) sizes.push_back(size);
        }
        return sizes;
    }
    case AXIS_SIEVE_ON_GPU: return listed(SIEVE_MODES);
    case AXIS_SIEVE_PRIMES: return sieve_depths(at.sieve_on_gpu, limits);
    case AXIS_GRID_SIZE: return listed(GRID_SIZES);
    case AXIS_NUM_STREAMS: return listed(STREAM_COUNTS);
    case TUNE_AXES: break;
    }
    return {};
}

int axis_value(tune_axis axis, const tune_point& at)
{
    switch (axis) {
    case AXIS_VECTOR_SIZE: return at.vector_size;
    case AXIS_SIEVE_ON_GPU: return at.sieve_on_gpu;
    case AXIS_SIEVE_PRIMES: return at.sieve_primes;
    case AXIS_GRID_SIZE: return at.grid_size;
    case AXIS_NUM_STREAMS: return at.num_streams;
    case TUNE_AXES: break;
    }
    return 0;
}

tune_point with_axis_value(tune_point at, tune_axis axis, int value, const tune_limits& limits)
{
    switch (axis) {
    case AXIS_VECTOR_SIZE: at.vector_size = value; break;
    case AXIS_SIEVE_ON_GPU:
        if (at.sieve_on_gpu != value) at.sieve_primes = nearest(sieve_depths(value, limits), at.sieve_primes);
        at.sieve_on_gpu = value;
        break;
    case AXIS_SIEVE_PRIMES: at.sieve_primes = value; break;
    case AXIS_GRID_SIZE: at.grid_size = value; break;
    case AXIS_NUM_STREAMS: at.num_streams = value; break;
    case TUNE_AXES: break;
    }
    return at;
}

double tune_record::rate() const
{
    return failed ? -1 : median_of(rates);
}

double tune_record::spread() const
{
    if (rates.size() < 2) return 0;
    const auto [low, high] = std::minmax_element(rates.begin(), rates.end());
    const double median = rate();
    return median > 0 ? (*high - *low) / median : 0;
}

namespace {

// The chance that a point no faster than the other is ahead in at least `ahead` of `rounds` rounds.
double sign_test(int ahead, int rounds)
{
    double chance = 0;
    double ways = 1;  // rounds choose i, from i = 0
    for (int i = 0; i <= rounds; i++) {
        if (i >= ahead) chance += ways;
        ways = ways * (rounds - i) / (i + 1);
    }
    return std::ldexp(chance, -rounds);
}

}  // namespace

tune_confidence confidence_of(const tune_outcome& outcome)
{
    tune_confidence confidence;
    const tune_record* winner = nullptr;
    const tune_record* runner_up = nullptr;
    for (const tune_record& record : outcome.comparison) {
        if (record.point == outcome.winner) {
            winner = &record;
        } else if (record.rate() > 0 && (runner_up == nullptr || record.rate() > runner_up->rate())) {
            runner_up = &record;
        }
    }
    if (winner == nullptr || runner_up == nullptr || winner->rate() <= 0) return confidence;
    confidence.compared = true;
    confidence.runner_up = runner_up->point;
    confidence.lead = winner->rate() / runner_up->rate() - 1;
    confidence.spread = std::max(winner->spread(), runner_up->spread());
    // Both rates of a round come from the same stretch of time.
    confidence.rounds = static_cast<int>(std::min(winner->rates.size(), runner_up->rates.size()));
    for (int round = 0; round < confidence.rounds; round++) {
        if (winner->rates[round] > runner_up->rates[round]) confidence.rounds_ahead++;
    }
    confidence.sure = sign_test(confidence.rounds_ahead, confidence.rounds) <= 0.05;
    return confidence;
}

tune_outcome tune_search(const tune_point& start, const tune_limits& limits, const std::vector<tune_point>& references,
                         const tune_measure& measure)
{
    return search(limits, measure).run(start, references);
}
