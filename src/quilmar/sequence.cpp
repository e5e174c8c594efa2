/*
 * Turns the sequence options into a plan, works out from it which listed frames feed each output,
 * and builds and recognises the numbered names. sequence_choose comes first, since the block and
 * window arithmetic relies on the fields it has checked and derived. A pattern points into the
 * option's text instead of copying it, so that text must outlive the plan.
 */
#include "quilmar/sequence.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "tga/tga_info.h"

namespace {

// `text` as a whole number from 1 to `max`, or 0: decimal digits only.
unsigned whole_number(const char* text, unsigned max)
{
    if (text[0] == '\0')
        return 0;
    unsigned long value = 0;
    for (const char* c = text; *c; c++) {
        if (*c < '0' || *c > '9')
            return 0;
        value = value * 10 + unsigned(*c - '0');
        // Checked at each digit, so a long string is refused before value can overflow: with max
        // 360, "3600" stops at its fourth digit. Zero itself comes back as 0, the refusal.
        if (value > max)
            return 0;
    }
    return unsigned(value);
}

const char* given(const char* text)
{
    return text[0] != '\0' ? tga_printableName(text) : "without a number";
}

// The pattern's last '/', or nullptr.
const char* last_slash(const sequence_pattern& p)
{
    return std::strrchr(p.text, '/');
}

} // namespace

bool sequence_patternOf(const char* text, sequence_pattern* pattern)
{
    const char* run = std::strchr(text, '#');
    if (run == nullptr)
        return false;
    // For "a##b.tga" the prefix is 1 and digits 2; "a##b#" is refused for its second run.
    std::size_t digits = std::strspn(run, "#");
    if (std::strchr(run + digits, '#') != nullptr)
        return false;
    *pattern = {text, std::size_t(run - text), digits};
    return true;
}

int sequence_choose(const options& o, sequence_plan* plan)
{
    *plan = {};
    if (o.group && o.window) {
        std::printf("-group and -window are two ways to make a sequence: give one of them.\n");
        return 0;
    }
    if (o.shutter && !o.group) {
        std::printf("-shutter needs -group: quilmar -group 16 -shutter 180 -o blur/####.tga\n");
        return 0;
    }
    if (!o.group && !o.window)
        return 1;
    const char* option = o.group ? "-group" : "-window";
    const char* value = o.group ? o.group : o.window;
    const unsigned n = whole_number(value, SEQUENCE_GROUP_MAX);
    if (n == 0) {
        std::printf("%s %s: N is a whole number from 1 to %d.\n", option, given(value), int(SEQUENCE_GROUP_MAX));
        return 0;
    }
    // Without -shutter the full 360 makes open equal to group and lead 0.
    const unsigned degrees = o.shutter ? whole_number(o.shutter, SEQUENCE_SHUTTER_MAX) : unsigned(SEQUENCE_SHUTTER_MAX);
    if (degrees == 0) {
        std::printf("-shutter %s: DEG is a whole number from 1 to %d.\n", given(o.shutter), int(SEQUENCE_SHUTTER_MAX));
        return 0;
    }
    if (!o.output || !sequence_patternOf(o.output, &plan->pattern)) {
        std::printf("%s needs -o PATTERN with one run of #: quilmar %s -o blur/####.tga\n", option,
                    o.group ? "-group 10" : "-window 3");
        return 0;
    }
    plan->active = true;
    if (o.window) {
        plan->window = n;
        // behind + ahead + 1 is n; an even window leans forward: 4 gives 1 behind and 2 ahead.
        plan->behind = (n - 1) / 2;
        plan->ahead = n / 2;
        return 1;
    }
    // Adding 180 before dividing rounds halves up: group 5 at 180 degrees gives 1080 / 360 = 3
    // open, lead 1. Group 1 at 90 gives 0, raised to 1 below.
    unsigned long long open = (static_cast<unsigned long long>(n) * degrees + 180) / 360;
    plan->group = n;
    plan->open = open < 1 ? 1 : unsigned(open);
    plan->lead = (n - plan->open) / 2;
    return 1;
}

std::size_t sequence_blocks(const sequence_plan& plan, std::size_t frames)
{
    // Rounds up so a short last block counts: 10 frames in fours make 3. Needs a -group plan, as
    // group is 0 under -window.
    return (frames + plan.group - 1) / plan.group;
}

sequence_block sequence_blockOf(const sequence_plan& plan, std::size_t b, std::size_t frames)
{
    sequence_block k;
    k.first = b * plan.group;
    // Each bound is clamped to the one before it. With group 10, open 5 and lead 2, block 2 of 21
    // frames is [20, 21) and its open range [21, 21), which is empty.
    k.end = k.first + plan.group < frames ? k.first + plan.group : frames;
    k.open_first = k.first + plan.lead < k.end ? k.first + plan.lead : k.end;
    k.open_end = k.open_first + plan.open < k.end ? k.open_first + plan.open : k.end;
    return k;
}

sequence_window sequence_windowOf(const sequence_plan& plan, std::size_t k, std::size_t frames)
{
    // Compared before subtracting, because an unsigned difference would wrap. Window 3 over 5
    // frames gives [0, 2) for k = 0 and [3, 5) for k = 4.
    const std::size_t first = k > plan.behind ? k - plan.behind : 0;
    const std::size_t end = k + plan.ahead + 1;
    return {first, end < frames ? end : frames};
}

std::size_t sequence_nameBytes(const sequence_pattern& p)
{
    // A size_t has at most 20 decimal digits.
    return std::strlen(p.text) + 20 + 1;
}

void sequence_name(const sequence_pattern& p, std::size_t number, char* out)
{
    std::memcpy(out, p.text, p.prefix);
    // Only the number goes through the format, so a '%' in the pattern is copied as it is. The
    // count returned places the suffix even when the number outgrows the run.
    const int n = std::sprintf(out + p.prefix, "%0*zu", int(p.digits), number);
    std::strcpy(out + p.prefix + std::size_t(n), p.text + p.prefix + p.digits);
}

bool sequence_names(const sequence_pattern& p, const char* name)
{
    const char* slash = last_slash(p);
    const char* run = p.text + p.prefix;
    if (slash && slash > run)
        return false;
    const char* prefix = slash ? slash + 1 : p.text;
    const std::size_t prefix_bytes = std::size_t(run - prefix);
    // A match proves that name holds at least prefix_bytes bytes, which keeps the pointer below
    // inside it.
    if (strncasecmp(name, prefix, prefix_bytes) != 0)
        return false;
    const char* digits = name + prefix_bytes;
    const std::size_t n = std::strspn(digits, "0123456789");
    return n >= p.digits && strcasecmp(digits + n, run + p.digits) == 0;
}

name_filter sequence_leaving(const sequence_pattern& p)
{
    const char* slash = last_slash(p);
    char directory[TGA_NAME_MAX + 1] = ".";
    if (slash) {
        // A pattern directly under the root keeps its "/", as zero bytes would leave an empty
        // path.
        const std::size_t bytes = slash == p.text ? 1 : std::size_t(slash - p.text);
        if (bytes > TGA_NAME_MAX)
            return name_filter{};
        std::memcpy(directory, p.text, bytes);
        directory[bytes] = '\0';
    }
    struct stat here, there;
    if (stat(".", &here) != 0 || stat(directory, &there) != 0 || here.st_dev != there.st_dev
        || here.st_ino != there.st_ino)
        return name_filter{};
    const auto names = [](const void* pattern, const char* name) {
        return sequence_names(*static_cast<const sequence_pattern*>(pattern), name);
    };
    return name_filter{names, &p};
}
