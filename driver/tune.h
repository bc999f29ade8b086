// Tuning the settings for the device: the search over the settings that decide throughput, its
// measurements on the device, the result table, and writing the winner into the ini file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct program_state;
struct settings;

// The settings a tune run varies; everything else stays as the ini file sets it.
struct tune_point {
    int vector_size;
    int grid_size;
    int num_streams;
    int sieve_on_gpu;
    int sieve_primes;
};
bool operator==(const tune_point& a, const tune_point& b);

// The order in which the search varies the settings: the widest effect first, and the sieve depth
// right after the sieve mode whose depths it depends on.
enum tune_axis : int {
    AXIS_VECTOR_SIZE,
    AXIS_SIEVE_ON_GPU,
    AXIS_SIEVE_PRIMES,
    AXIS_GRID_SIZE,
    AXIS_NUM_STREAMS,
    TUNE_AXES,
};

// The depths the search may choose: SievePrimesMin of the ini file up to the SievePrimesMax the
// program accepts from it and the number of table primes below the exponent; and the vector sizes.
struct tune_limits {
    int sieve_primes_min;
    int sieve_primes_max;
    int vector_size_max = 16;  // the widest VectorSize the device's kernels run well at
};

// The limits for a work item of exponent exp under the settings read_config read: SievePrimesMin,
// the SievePrimesMax it accepted and the table primes below the exponent; the widest VectorSize
// of the GPU type.
tune_limits tune_limits_of(const program_state* state, uint32_t exp);

// The values an axis can take at this point, ascending (the sieve depths of its sieve mode).
std::vector<int> axis_values(tune_axis axis, const tune_point& at, const tune_limits& limits);
int axis_value(tune_axis axis, const tune_point& at);
// The point with the axis set to value; a change of sieve mode takes the depth to the nearest
// one of the new mode.
tune_point with_axis_value(tune_point at, tune_axis axis, int value, const tune_limits& limits);

// The comparison a point lost last, which the table names for a point whose median of all its
// runs is above the winner's.
enum tune_loss : int {
    LOSS_NONE,
    LOSS_PAIRS,   // pairs of measurements beside the best point of the time
    LOSS_ROUNDS,  // the rounds of a comparison, measured side by side with its winner
};

// Every measurement of a point, in GHz-days per day of the work item; a point that could not run
// is marked failed.
struct tune_record {
    tune_point point;
    std::vector<double> rates;
    bool failed = false;
    tune_loss lost = LOSS_NONE;
    // Its rate as a share of the better point's in the comparison it lost.
    double lost_share = 0;
    // The median of the rates; -1 for a failed point or one not measured yet.
    double rate() const;
    // (max - min) / median of the rates; 0 with fewer than two.
    double spread() const;
};

// Adds one measurement of the point to its record (or marks it failed); false once the search has
// to stop (time box, interrupt).
using tune_measure = std::function<bool(tune_record& record)>;

struct tune_outcome {
    std::vector<tune_record> records;  // in the order of their first measurement
    // The contenders of the last comparison with the rates of its rounds alone, measured in the
    // same stretch of time: the winner has the best median among them.  Empty when the search was
    // cut short before.
    std::vector<tune_record> comparison;
    tune_point winner;
    bool complete;  // false when the time box or an interrupt cut the search short
};

// How sure the choice of the final comparison is: the winner against the runner-up (the next best
// median of the rounds), in the rounds where both were measured one right after the other.  It is
// sure when the winner was ahead in so many of them that chance would give that in at most 5 %
// of searches between two equally fast points (a sign test).
struct tune_confidence {
    bool compared = false;  // false without a final comparison with a runner-up
    tune_point runner_up{};
    double lead = 0;    // the winner's median of the rounds over the runner-up's, minus 1
    double spread = 0;  // the larger spread of the two
    int rounds = 0;
    int rounds_ahead = 0;
    bool sure = false;
};
tune_confidence confidence_of(const tune_outcome& outcome);
// The final comparison and every point measured, with the winner, the default, the ini file's
// point and the runner-up marked, and for every point ahead of the winner by the median of all its
// runs the comparison it lost; then how sure the choice is.
void print_tune_tables(const tune_outcome& outcome, const tune_point& ini_point, const tune_point& shipped);
// "sure, ..." or "not sure, ..." with the rounds won and the lead against the spread.
std::string confidence_text(const tune_confidence& confidence);

// Pairs of measurements that decide whether a candidate beats the best point, and rounds of the
// final comparison of the winner with its neighbours; that comparison runs at least
// TUNE_CONFIRM_ROUNDS rounds and goes on, up to TUNE_CONFIRM_ROUNDS_MAX, while the time box allows.
constexpr int TUNE_REPEATS = 3;
constexpr int TUNE_CONFIRM_ROUNDS = 2;
constexpr int TUNE_CONFIRM_ROUNDS_MAX = 8;
// A candidate whose first pair shows less than this share of the best point's rate is out.
constexpr double TUNE_PLAINLY_WORSE = 0.5;

// Varies one setting at a time from the best point so far, walking towards the better neighbour
// as long as it wins a paired comparison, axis after axis, a second pass when the first changed
// anything; then measures the winner, its neighbours and the references in alternating rounds and
// lets a neighbour with a better median take its place (compared once more with its own
// neighbours).  The references (the shipped settings) are compared with the start first, and the
// walk starts from the better one.
tune_outcome tune_search(const tune_point& start, const tune_limits& limits, const std::vector<tune_point>& references,
                         const tune_measure& measure);

// What the command line asks for: a work item of its own or the one of the work file (else a
// typical current one), whether the winner is written, and the time box.
struct tune_request {
    bool write;
    bool from_workfile;
    uint32_t exp;
    int bit_min;
    int bit_max;
    int seconds;
};
constexpr int TUNE_DEFAULT_SECONDS = 180;
constexpr int TUNE_MIN_SECONDS = 20;
constexpr int TUNE_MAX_SECONDS = 86400;
// The work item tuned for when the work file has none: a typical current assignment.
constexpr uint32_t TUNE_TYPICAL_EXP = 115000009;
constexpr int TUNE_TYPICAL_BIT_MIN = 74;
constexpr int TUNE_TYPICAL_BIT_MAX = 75;

// The whole run of --tune and --tune-write on the device: the exit status.
int tune(settings* config, program_state* state, int device_number, const tune_request& request);
// For the benchmark: start-up and work item as for tune, then the body measures points of its own
// choice, sample_classes classes each (0: sized for the time box, as tune does).  The exit status.
int tune_session(settings* config, program_state* state, int device_number, const tune_request& request,
                 int sample_classes, const std::function<int(const tune_measure& measure)>& body);
