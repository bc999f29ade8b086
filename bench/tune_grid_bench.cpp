// The full grid of the settings --tune varies, measured point by point on the device, then the
// grid's best points beside the tuned one and the default measured again in alternation, so that
// the choice of --tune can be judged against what an exhaustive search finds.
//
//   ./tune_grid_bench [-d 11] [--tuned VS,GS,NS,SoG,SP] [--rounds 6] [--classes 3] [--finalists 5]
//                     [--vector-sizes 1,2,4,8,16] [exp bit_min bit_max]
// from the build directory (kernel file and quelto.ini there); default work item M66362159 at 2^65..2^66.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/program_state.h"
#include "driver/tune.h"

namespace {

// Five grid sizes, five stream counts and seven depths (four for the CPU sieve, three for the
// device sieve) make 175 points per vector size, so the default five vector sizes give 875
// measurements. One more value in any of these lists multiplies through the run time.
constexpr int GRID_SIZES[] = {0, 1, 2, 3, 4};
constexpr int STREAM_COUNTS[] = {1, 2, 3, 4, 6};
constexpr int CPU_SIEVE_DEPTHS[] = {10000, 25000, 50000, 100000};
constexpr int DEVICE_SIEVE_DEPTHS[] = {25000, 100000, 500000};
// Members in the order of --tuned: VectorSize 4, GridSize 3, NumStreams 3, CPU sieve, SievePrimes
// 25000.
constexpr tune_point DEFAULT_POINT = {4, 3, 3, 0, 25000};

// Splits at commas and converts each piece with atoi, so "1,2,4" gives {1, 2, 4}. A piece that is
// no number, or an empty one between two commas, becomes 0; an empty text gives an empty list.
std::vector<int> numbers_of(const char* text)
{
    std::vector<int> numbers;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) numbers.push_back(atoi(item.c_str()));
    return numbers;
}

void print_point(const char* label, const tune_record& record)
{
    const tune_point& p = record.point;
    printf("%-9s VectorSize=%-2d GridSize=%d NumStreams=%d SieveOnGPU=%d SievePrimes=%-7d %8.2f GHz-days/day  "
           "spread %5.1f%%  runs %zu\n",
           label, p.vector_size, p.grid_size, p.num_streams, p.sieve_on_gpu, p.sieve_primes, record.rate(),
           record.spread() * 100, record.rates.size());
}

}  // namespace

// Parses the options, builds the grid in memory, then hands tune_session a callback that does all
// the measuring and printing through the measure function it receives.
int main(int argc, char** argv)
{
    int device_number = 11;
    int rounds = 6;
    int classes = 3;
    size_t finalists = 5;
    std::vector<int> vector_sizes = {1, 2, 4, 8, 16};
    // Tells whether --tuned was given; the zeroed point below is no marker for that by itself.
    bool have_tuned = false;
    tune_point tuned{};
    tune_request request{false, false, 66362159, 65, 66, TUNE_MAX_SECONDS};
    std::vector<const char*> item;
    for (int i = 1; i < argc; i++) {
        // An option that is the last argument has no value, matches no branch with has_value and
        // so ends in the usage message.
        const bool has_value = i + 1 < argc;
        if (strcmp(argv[i], "-d") == 0 && has_value) {
            device_number = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--rounds") == 0 && has_value) {
            rounds = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--classes") == 0 && has_value) {
            classes = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--finalists") == 0 && has_value) {
            finalists = static_cast<size_t>(atoi(argv[++i]));
        } else if (strcmp(argv[i], "--vector-sizes") == 0 && has_value) {
            vector_sizes = numbers_of(argv[++i]);
        } else if (strcmp(argv[i], "--tuned") == 0 && has_value) {
            const std::vector<int> v = numbers_of(argv[++i]);
            if (v.size() != 5) {
                fprintf(stderr, "--tuned takes VectorSize,GridSize,NumStreams,SieveOnGPU,SievePrimes\n");
                return 1;
            }
            tuned = {v[0], v[1], v[2], v[3], v[4]};
            have_tuned = true;
        } else if (argv[i][0] != '-') {
            item.push_back(argv[i]);
        } else {
            fprintf(stderr, "usage: %s [-d 11] [--tuned VS,GS,NS,SoG,SP] [--rounds n] [--classes n] "
                            "[--finalists n] [--vector-sizes 1,2,4,8,16] [exp bit_min bit_max]\n", argv[0]);
            return 1;
        }
    }
    // Only exactly three plain arguments replace the default work item; with any other number of
    // them it stays as it is.
    if (item.size() == 3) {
        request.exp = static_cast<uint32_t>(strtoul(item[0], nullptr, 10));
        request.bit_min = atoi(item[1]);
        request.bit_max = atoi(item[2]);
    }

    // CPU and device sieve have their own depth lists, hence two inner loops instead of one more
    // nesting level.
    std::vector<tune_point> grid;
    for (int vector_size : vector_sizes) {
        for (int grid_size : GRID_SIZES) {
            for (int streams : STREAM_COUNTS) {
                for (int depth : CPU_SIEVE_DEPTHS) grid.push_back({vector_size, grid_size, streams, 0, depth});
                for (int depth : DEVICE_SIEVE_DEPTHS) grid.push_back({vector_size, grid_size, streams, 1, depth});
            }
        }
    }

    settings config{};
    snprintf(config.inifile, sizeof config.inifile, "%s", "quelto.ini");
    program_state run_state{};
    program_state* state = &run_state;
    // Set before tune_session runs, since the state reaches its settings only through this
    // pointer.
    state->config = &config;
    return tune_session(&config, state, device_number, request, classes, [&](const tune_measure& measure) {
        printf("\nGrid: %zu points, one measurement of %d classes each\n", grid.size(), classes);
        std::vector<tune_record> records;
        for (const tune_point& point : grid) {
            tune_record record{point, {}, false};
            // A failed measurement ends the whole run here, before any table is printed.
            if (!measure(record)) return 1;
            records.push_back(record);
        }
        // Fastest first; points of equal rate keep their grid order.
        std::stable_sort(records.begin(), records.end(),
                         [](const tune_record& a, const tune_record& b) { return a.rate() > b.rate(); });

        // The finals: the grid's best, the tuned point and the default, one after the other in
        // every round, so that a change of the machine's load falls on all of them alike.
        std::vector<tune_record> finals;
        for (size_t i = 0; i < records.size() && finals.size() < finalists; i++) {
            // Starts with no rates, so the grid reading that got a point picked does not count in
            // its final result.
            finals.push_back(tune_record{records[i].point, {}, false});
        }
        // Skips a point that is already a finalist, so none is measured twice per round. With five
        // finalists the list ends at five to seven points, depending on whether the tuned point
        // and the default are among them.
        const auto add_final = [&finals](const tune_point& point) {
            for (const tune_record& r : finals) {
                if (r.point == point) return;
            }
            finals.push_back(tune_record{point, {}, false});
        };
        if (have_tuned) add_final(tuned);
        add_final(DEFAULT_POINT);
        printf("\nFinals: %zu points in %d alternating rounds\n", finals.size(), rounds);
        for (int round = 0; round < rounds; round++) {
            for (tune_record& record : finals) {
                // The repeat guard of the search must not skip a finalist: each round measures anew.
                tune_record once{record.point, {}, false};
                if (!measure(once)) return 1;
                // Collects the rates of every round in the finalist's own record, from which the
                // final order and the printed spread are taken.
                record.rates.insert(record.rates.end(), once.rates.begin(), once.rates.end());
                record.failed = once.failed;
            }
        }

        printf("\nGrid, best 10 of one measurement each:\n");
        for (size_t i = 0; i < records.size() && i < 10; i++) print_point("grid", records[i]);
        printf("\nFinals, median of %d alternating rounds:\n", rounds);
        // Must come before the pointers below are taken: they point into finals, and sorting would
        // move other records under them.
        std::stable_sort(finals.begin(), finals.end(),
                         [](const tune_record& a, const tune_record& b) { return a.rate() > b.rate(); });
        const tune_record* tuned_record = nullptr;
        const tune_record* default_record = nullptr;
        for (const tune_record& record : finals) {
            const bool is_tuned = have_tuned && record.point == tuned;
            const bool is_default = record.point == DEFAULT_POINT;
            // When the tuned point is the default itself, its line is labelled "tuned", yet both
            // pointers are set and the second ratio prints 1.000.
            print_point(is_tuned ? "tuned" : is_default ? "default" : "final", record);
            if (is_tuned) tuned_record = &record;
            if (is_default) default_record = &record;
        }
        if (tuned_record != nullptr) {
            // The front record is the fastest after the sort, so 1.000 means that the tuned point
            // won; 95 against a best of 100 prints 0.950.
            printf("\ntuned / best of the finals: %.3f\n", tuned_record->rate() / finals.front().rate());
            if (default_record != nullptr) printf("tuned / default: %.3f\n", tuned_record->rate() / default_record->rate());
        }
        return 0;
    });
}
