// Checkpoint files: the last finished class of a range, so that an interrupted run resumes there,
// with the factors found so far and whether the range's records are written.  Those two follow
// the line that earlier versions write, under a checksum of their own over the whole text before
// it; earlier versions compare only their line up to its checksum and ignore what follows:
// "60009109 30 31 4620 quelto 0.12-Win-HD4000: 4619 3 11091168 factors:1440218617,20523115279,28684354103 finished 0513EC09".
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "common/params.h"
#include "files/files.h"
#include "platform/app_host.h"

namespace {

constexpr size_t CHECKPOINT_NAME_SIZE = FILE_NAME_LEN;
// The shortest complete checkpoint line; fewer characters mean the write did not finish.
constexpr int MIN_CHECKPOINT_CHARS = 35;
constexpr size_t CHECKPOINT_READ_BYTES = 99;
// A list of 10 factors of 29 digits from each of the 960 classes stays far below this.
constexpr size_t CHECKPOINT_FILE_LIMIT = 1 << 20;
constexpr size_t FACTOR_DIGITS_MAX = 29;
constexpr char FACTORS_TAG[] = " factors:";
constexpr const char* PROGRESS_WORDS[] = {"open", "finished", "reported"};
constexpr size_t CHECKPOINT_TEXT_SIZE = 256;
constexpr uint32_t CRC32_POLYNOMIAL = 0x04C11DB7;

struct checkpoint_names {
    char current[CHECKPOINT_NAME_SIZE];
    char backup[CHECKPOINT_NAME_SIZE];
    char write[CHECKPOINT_NAME_SIZE];
};

checkpoint_names names_of(uint32_t exp)
{
    checkpoint_names names;
    snprintf(names.current, sizeof names.current, "M%u.ckp", exp);
    snprintf(names.backup, sizeof names.backup, "M%u.ckp.bu", exp);
    snprintf(names.write, sizeof names.write, "M%u.ckp.write", exp);
    for (char* name : {names.current, names.backup, names.write}) {
        snprintf(name, CHECKPOINT_NAME_SIZE, "%s", app_file_name(name).c_str());
    }
    return names;
}

// The checksummed part of a checkpoint line: "66362159 70 71 4620 quelto 0.12-Win-HD4000: 1234 0".
std::string checkpoint_text(uint32_t exp, int bit_min, int bit_max, const char* version, int cur_class,
                            int factors)
{
    char text[CHECKPOINT_TEXT_SIZE];
    snprintf(text, sizeof text, "%u %d %d %d %s: %d %d", exp, bit_min, bit_max, CLASS_COUNT, version, cur_class,
             factors);
    return text;
}

uint32_t checksum_of(const std::string& text)
{
    return checkpoint_checksum(text.data(), static_cast<unsigned>(text.size()));
}

std::string with_checksum(const std::string& text)
{
    char checksum[16];
    snprintf(checksum, sizeof checksum, " %08X", checksum_of(text));
    return text + checksum;
}

// Decimal numbers of 1 to 29 digits separated by single commas, or nothing.
bool is_factor_list(const std::string& list)
{
    size_t digits = 0;
    for (const char c : list) {
        if (c == ',') {
            if (digits == 0) return false;
            digits = 0;
        } else if (c >= '0' && c <= '9' && digits < FACTOR_DIGITS_MAX) {
            digits++;
        } else {
            return false;
        }
    }
    return list.empty() || digits != 0;
}

// The number of factors in a list of them.
int listed_factors(const std::string& list)
{
    return list.empty() ? 0 : 1 + static_cast<int>(std::count(list.begin(), list.end(), ','));
}

// Reads the factor list and the progress that follow the checksummed line of `line_length`
// characters at the start of `whole`.  Nothing or a line end there is a checkpoint of an earlier
// version; so is anything else that does not begin with the factors tag, which earlier versions
// ignore as well.  false when the part is there but bad, or lists another number of factors than
// the line counts.
bool read_details(const std::string& whole, size_t line_length, int factors, checkpoint_details* details)
{
    *details = {};
    if (whole.compare(line_length, strlen(FACTORS_TAG), FACTORS_TAG) != 0) {
        details->lists_factors = false;
        return true;
    }
    const size_t list_start = line_length + strlen(FACTORS_TAG);
    const size_t list_end = whole.find(' ', list_start);
    if (list_end == std::string::npos) return false;
    const size_t progress_end = whole.find(' ', list_end + 1);
    if (progress_end == std::string::npos) return false;
    const std::string progress = whole.substr(list_end + 1, progress_end - list_end - 1);
    int progress_index = -1;
    for (int i = 0; i < 3; i++) {
        if (progress == PROGRESS_WORDS[i]) progress_index = i;
    }
    const std::string expected = with_checksum(whole.substr(0, progress_end));
    const size_t end = expected.size();
    const bool ends = whole.size() == end || whole[end] == '\n';
    if (progress_index < 0 || !ends || whole.compare(0, end, expected) != 0) return false;
    details->factor_list = whole.substr(list_start, list_end - list_start);
    details->progress = static_cast<checkpoint_progress>(progress_index);
    return is_factor_list(details->factor_list) && listed_factors(details->factor_list) == factors;
}

// Whether the two names are links to one file.
bool same_file(const char* a, const char* b)
{
    file_status sa{};
    file_status sb{};
    return status_of_name(a, &sa) && status_of_name(b, &sb) && same_identity(sa, sb);
}

// For file systems without hard links: the backup becomes a copy instead.  false, with errno set,
// when the copy is not complete.
bool copy_file(const char* from, const char* to)
{
    FILE* in = fopen(from, "rb");
    if (in == nullptr) return false;
    FILE* out = fopen(to, "wb");
    bool copied = false;
    if (out != nullptr) {
        char block[4096];
        size_t count;
        while ((count = fread(block, 1, sizeof block, in)) > 0 && fwrite(block, 1, count, out) == count) {
        }
        copied = !ferror(in) && !ferror(out);
        if (fclose(out) != 0) copied = false;
    }
    const int copy_errno = errno;
    fclose(in);
    errno = copy_errno;
    return copied;
}

// The steps of the rotation whose failure is reported; each is reported once per run, since the
// next checkpoint would only repeat it.
enum rotation_step : int {
    STEP_DELETE_BACKUP,
    STEP_KEEP_BACKUP,
    STEP_REPLACE_CHECKPOINT,
    STEP_WRITE_BACKUP,
    ROTATION_STEPS,
};
std::array<bool, ROTATION_STEPS> rotation_step_reported{};
// A checkpoint that cannot be written (a full disk) is reported once until one is written again:
// with a short CheckpointDelay the warning would fill the console after every class.
bool write_failure_reported = false;

void report_rotation_failure(rotation_step step, const char* what, const char* from, const char* to, int error)
{
    if (rotation_step_reported[step]) return;
    rotation_step_reported[step] = true;
    if (to == nullptr) {
        printf("WARNING, could not %s \"%s\": %s\n", what, from, std::strerror(error));
    } else {
        printf("WARNING, could not %s \"%s\" to \"%s\": %s\n", what, from, to, std::strerror(error));
    }
}

// Puts the checkpoint just written under the name the next start reads, keeping the previous one
// as the backup.  The checkpoint file is replaced in one rename, so a crash at any point leaves one
// to resume from.  When the checkpoint name is taken by something that is no checkpoint file (a
// directory), the new checkpoint replaces the backup in one rename instead: the next start falls
// back to the backup when the checkpoint file cannot be used.
void rotate(const checkpoint_names& names)
{
    file_status current{};
    const bool current_is_file = status_of_name(names.current, &current) && current.kind == FILE_REGULAR;
    if (current_is_file) {
        if (delete_file(names.backup) != 0 && errno != ENOENT) {
            report_rotation_failure(STEP_DELETE_BACKUP, "delete", names.backup, nullptr, errno);
        } else if (link_file(names.current, names.backup) != 0 && !copy_file(names.current, names.backup)) {
            report_rotation_failure(STEP_KEEP_BACKUP, "copy", names.current, names.backup, errno);
        }
    }
    if (replace_file(names.write, names.current) != 0) {
        report_rotation_failure(STEP_REPLACE_CHECKPOINT, "rename", names.write, names.current, errno);
        if (replace_file(names.write, names.backup) != 0) {
            report_rotation_failure(STEP_WRITE_BACKUP, "rename", names.write, names.backup, errno);
        }
    }
    sync_directory_of(names.current);
}

void print_bad_content(const char* name, const char* content)
{
    printf("Cannot use checkpoint file \"%s\": Bad content \"%s\".\n", name, content);
}

// Reads a checkpoint line such as "66362159 70 71 4620 quelto 0.12-Win-HD4000: 1234 0 89A1897F"
// from the first bytes of the file: the length of the line up to its checksum, or 0 when it is bad.
size_t checkpoint_is_good(const char* name, const char* content, uint32_t exp, int bit_min, int bit_max,
                          int* cur_class, int* factors)
{
    char start[CHECKPOINT_TEXT_SIZE];
    snprintf(start, sizeof start, "%u %d %d %d ", exp, bit_min, bit_max, CLASS_COUNT);
    const size_t start_length = std::strlen(start);
    if (std::strncmp(content, start, start_length) != 0) {
        printf("Cannot use checkpoint file \"%s\": Content \"%s\" does not match expected \"%s\".\n", name, content,
               start);
        return 0;
    }
    const char* version = content + start_length;
    const char* version_end = std::strstr(version, ": ");
    size_t good_length = 0;
    if (version_end != nullptr && version_end != version) {
        const std::string version_text(version, version_end);
        sscanf(version_end, ": %d %d", cur_class, factors);
        const std::string expected =
            with_checksum(checkpoint_text(exp, bit_min, bit_max, version_text.c_str(), *cur_class, *factors));
        const bool good = static_cast<unsigned>(*cur_class) < static_cast<unsigned>(CLASS_COUNT) && *factors >= 0 &&
                          std::strncmp(content, expected.c_str(), expected.size()) == 0;
        if (good) good_length = expected.size();
    }
    if (good_length == 0) print_bad_content(name, content);
    return good_length;
}

}  // namespace

uint32_t checkpoint_checksum(const char* bytes, unsigned count)
{
    uint32_t crc = 0;
    for (unsigned i = 0; i < count; ++i) {
        const unsigned byte = static_cast<unsigned char>(bytes[i]);
        for (int bit = 7; bit >= 0; --bit) {
            const bool top_differs = ((crc >> 31) ^ ((byte >> bit) & 1u)) != 0;
            crc = top_differs ? (crc << 1) ^ CRC32_POLYNOMIAL : crc << 1;
        }
    }
    return crc;
}

void checkpoint_write(uint32_t exp, int bit_min, int bit_max, int cur_class, int factors,
                      const checkpoint_details& details)
{
    const checkpoint_names names = names_of(exp);
    FILE* file = fopen(names.write, "w");
    if (file == nullptr) {
        if (!write_failure_reported) printf("WARNING, could not create checkpoint file \"%s\"\n", names.write);
        write_failure_reported = true;
        return;
    }
    const std::string line = with_checksum(checkpoint_text(exp, bit_min, bit_max, QUELTO_VERSION, cur_class, factors));
    const std::string whole =
        with_checksum(line + FACTORS_TAG + details.factor_list + " " + PROGRESS_WORDS[details.progress]);
    const int written = fprintf(file, "%s\n", whole.c_str());
    const bool durable = flush_to_disk(file) == 0;
    const bool closed = fclose(file) == 0;
    if (written < MIN_CHECKPOINT_CHARS || !durable || !closed) {
        if (!write_failure_reported) {
            printf("WARNING, could not write checkpoint file \"%s\", %u chars written.\n", names.write,
                   static_cast<unsigned>(written < 0 ? 0 : written));
        }
        write_failure_reported = true;
        return;
    }
    write_failure_reported = false;
    rotate(names);
}

int checkpoint_read(uint32_t exp, int bit_min, int bit_max, int* cur_class, int* factors,
                    checkpoint_details* details)
{
    const checkpoint_names names = names_of(exp);
    const char* name = names.current;
    checkpoint_details read_details_here;
    if (details == nullptr) details = &read_details_here;
    for (;;) {
        *cur_class = -1;
        *factors = 0;
        FILE* file = fopen(name, "r");
        if (file == nullptr) {
            printf("No checkpoint file \"%s\" found.\n", name);
            return 0;
        }
        std::string whole(CHECKPOINT_FILE_LIMIT, '\0');
        whole.resize(fread(&whole[0], 1, whole.size(), file));
        const int read_errno = ferror(file) ? errno : 0;
        fclose(file);
        // The messages show the first bytes only, as earlier versions did.
        const std::string content = whole.substr(0, CHECKPOINT_READ_BYTES).c_str();
        const size_t length =
            read_errno == 0 ? checkpoint_is_good(name, content.c_str(), exp, bit_min, bit_max, cur_class, factors) : 0;
        if (read_errno != 0) {
            printf("Cannot use checkpoint file \"%s\": %s.\n", name, std::strerror(read_errno));
        } else if (length != 0) {
            if (whole.size() < CHECKPOINT_FILE_LIMIT && read_details(whole, length, *factors, details)) return 1;
            print_bad_content(name, content.c_str());
        }

        *cur_class = -1;
        *factors = 0;
        if (name == names.backup) {
            delete_file(names.backup);
            return 0;
        }
        // Renaming the backup over the bad file replaces it in one step, so no crash loses both. A
        // crash inside checkpoint_write can leave the backup a second link to this very file, and a
        // rename between two links of one file does nothing: that backup is as bad and goes too.
        if (same_file(names.backup, names.current)) delete_file(names.backup);
        if (replace_file(names.backup, names.current) == 0) {
            printf("Renamed \"%s\" to \"%s\", trying to load it.\n", names.backup, names.current);
            continue;
        }
        if (errno == ENOENT) {
            // A directory of that name is not ours to delete, and delete_file leaves it.
            delete_file(names.current);
            return 0;
        }
        // Something that is no checkpoint file holds the name (a directory): the backup, which a
        // checkpoint_write in this situation keeps up to date, is read where it is.
        printf("WARNING, could not rename \"%s\" to \"%s\": %s; trying to load \"%s\".\n", names.backup,
               names.current, std::strerror(errno), names.backup);
        name = names.backup;
    }
}

void checkpoint_delete(uint32_t exp)
{
    const checkpoint_names names = names_of(exp);
    delete_file(names.current);
    delete_file(names.backup);
    delete_file(names.write);
}
