// Runs a fuzz target over files given on the command line (each file, or each file in a
// directory), so that the committed corpus is replayed without the fuzzing engine.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static int replay_file(const std::string& path)
{
    FILE* in = fopen(path.c_str(), "rb");
    if (!in) {
        perror(path.c_str());
        return 1;
    }
    std::vector<uint8_t> bytes;
    int c;
    while ((c = fgetc(in)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    fclose(in);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 0;
}

int main(int argc, char** argv)
{
    int failures = 0;
    int inputs = 0;
    for (int i = 1; i < argc; i++) {
        struct stat info {};
        if (stat(argv[i], &info) != 0) {
            perror(argv[i]);
            return 1;
        }
        if (!S_ISDIR(info.st_mode)) {
            failures += replay_file(argv[i]);
            inputs++;
            continue;
        }
        DIR* dir = opendir(argv[i]);
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            failures += replay_file(std::string(argv[i]) + "/" + name);
            inputs++;
        }
        closedir(dir);
    }
    fprintf(stderr, "replayed %d inputs\n", inputs);
    return failures == 0 && inputs > 0 ? 0 : 1;
}
