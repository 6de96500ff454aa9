// Any bytes as a session profile file, loaded into a configuration. Saving that configuration
// over the file and loading it again gives the same configuration, and a second save the same
// file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "settings/ini.h"
#include "settings/settings.h"
#include "settings/settings_conf.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

#define REQUIRE(c) do { if (!(c)) std::abort(); } while (0)

namespace {

std::filesystem::path scratch_dir;

void remove_scratch()
{
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir, ec);
}

// A folder of this process's own for the profile and the settings file.
const std::filesystem::path &scratch()
{
    if (scratch_dir.empty()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vt-fuzz-profile-XXXXXX").string();
        REQUIRE(mkdtemp(tmpl.data()));
        scratch_dir = tmpl;
        std::wstring w = scratch_dir.wstring() + L"/";
        ini_set_program_dir(w.c_str());
        std::atexit(remove_scratch);
    }
    return scratch_dir;
}

std::string read_all(const std::string &path)
{
    strbuf *sb = read_file_into_strbuf(path.c_str());
    REQUIRE(sb);
    std::string s(sb->s, sb->len);
    strbuf_free(sb);
    return s;
}

std::string serialised(const Conf *conf)
{
    strbuf *sb = strbuf_new();
    conf_serialise(sb, conf);
    std::string s(sb->s, sb->len);
    strbuf_free(sb);
    return s;
}

void save(const std::string &path, Conf *conf)
{
    char *error = nullptr;
    SettingsWriter *w = open_settings_w(path.c_str(), &error);
    REQUIRE(w);
    mem_free(save_open_settings(w, conf));
    char *commit = close_settings_w(w);
    REQUIRE(!commit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = (scratch() / "fuzz.vantu").string();
    std::FILE *fp = std::fopen(path.c_str(), "wb");
    REQUIRE(fp);
    REQUIRE(std::fwrite(data, 1, size, fp) == size);
    REQUIRE(std::fclose(fp) == 0);

    Conf *first = conf_new();
    REQUIRE(load_settings_to_recent(path.c_str(), first, false));
    // A key file to embed is read when saving: keep that inside the scratch folder.
    if (!filename_is_null(conf_get_filename(first, CONF_PublicKeyFile))) {
        Filename *fn = filename_from_str((scratch() / "absent.key").string().c_str());
        conf_set_filename(first, CONF_PublicKeyFile, fn);
        filename_free(fn);
    }
    save(path, first);
    const std::string saved = read_all(path);

    Conf *second = conf_new();
    REQUIRE(load_settings_to_recent(path.c_str(), second, false));
    REQUIRE(serialised(first) == serialised(second));
    save(path, second);
    REQUIRE(read_all(path) == saved);

    conf_destroy(first);
    conf_destroy(second);
    return 0;
}
