// keychart.cpp - draws the key chart: a French AZERTY keyboard as an SVG
// picture, each key of the controller's key map labelled with the loop it
// plays and coloured by instrument family.
//
// Run by the build: musicbox-keychart OUTPUT.svg.  The picture comes from the
// key map itself (controller.h), so it cannot drift from what the keys do.
// The output is byte-for-byte deterministic: integer coordinates only.
#include <cstdio>
#include <string>
#include <vector>

#include "controller.h"

namespace {

// Keyboard geometry, in pixels.  One key unit is `unit` wide and high; the
// caps are drawn `gap` smaller so the keys stand apart.
constexpr int unit = 72;
constexpr int gap = 4;
constexpr int margin = 24;
constexpr int title_height = 56;
constexpr int row_gap = 16;  // between the function row and the others
constexpr int legend_height = 96;
constexpr int board_width = 15 * unit;

// One key cap.  Widths are in quarters of a key unit so that every position
// stays an integer.  `sym` is the SDL key symbol of the unshifted key on a
// French layout, 0 for a key that no key-map row can name (modifiers, the
// accented letters).
struct Cap {
    int quarters;     // width, in quarter units
    SDLKey sym;       // what the key sends unshifted
    const char *top;  // legend printed at the top of the cap (shifted, or the letter)
    const char *low;  // second legend below it, or null
};

constexpr SDLKey none = SDLK_UNKNOWN;

// A gap in a row: a cap with no legend is not drawn.
constexpr Cap space(int quarters) {
    return {quarters, none, nullptr, nullptr};
}

const std::vector<std::vector<Cap>> rows = {
    {
        {4, SDLK_ESCAPE, "Échap", nullptr},
        space(4),
        {4, SDLK_F1, "F1", nullptr},
        {4, SDLK_F2, "F2", nullptr},
        {4, SDLK_F3, "F3", nullptr},
        {4, SDLK_F4, "F4", nullptr},
        space(2),
        {4, SDLK_F5, "F5", nullptr},
        {4, SDLK_F6, "F6", nullptr},
        {4, SDLK_F7, "F7", nullptr},
        {4, SDLK_F8, "F8", nullptr},
        space(2),
        {4, SDLK_F9, "F9", nullptr},
        {4, SDLK_F10, "F10", nullptr},
        {4, SDLK_F11, "F11", nullptr},
        {4, SDLK_F12, "F12", nullptr},
    },
    {
        {4, none, "²", nullptr},
        {4, SDLK_AMPERSAND, "1", "&"},
        {4, none, "2", "é"},
        {4, SDLK_QUOTEDBL, "3", "\""},
        {4, SDLK_QUOTE, "4", "'"},
        {4, SDLK_LEFTPAREN, "5", "("},
        {4, SDLK_MINUS, "6", "-"},
        {4, none, "7", "è"},
        {4, SDLK_UNDERSCORE, "8", "_"},
        {4, none, "9", "ç"},
        {4, none, "0", "à"},
        {4, SDLK_RIGHTPAREN, "°", ")"},
        {4, SDLK_EQUALS, "+", "="},
        {8, SDLK_BACKSPACE, "⟵", nullptr},
    },
    {
        {6, SDLK_TAB, "Tab", nullptr},
        {4, SDLK_a, "A", nullptr},
        {4, SDLK_z, "Z", nullptr},
        {4, SDLK_e, "E", nullptr},
        {4, SDLK_r, "R", nullptr},
        {4, SDLK_t, "T", nullptr},
        {4, SDLK_y, "Y", nullptr},
        {4, SDLK_u, "U", nullptr},
        {4, SDLK_i, "I", nullptr},
        {4, SDLK_o, "O", nullptr},
        {4, SDLK_p, "P", nullptr},
        {4, SDLK_CARET, "¨", "^"},
        {4, SDLK_DOLLAR, "£", "$"},
        // The upper half of the ISO Enter key; its lower half closes the next row.
        {6, SDLK_RETURN, "Entrée", nullptr},
    },
    {
        {7, SDLK_CAPSLOCK, "Verr. maj", nullptr},
        {4, SDLK_q, "Q", nullptr},
        {4, SDLK_s, "S", nullptr},
        {4, SDLK_d, "D", nullptr},
        {4, SDLK_f, "F", nullptr},
        {4, SDLK_g, "G", nullptr},
        {4, SDLK_h, "H", nullptr},
        {4, SDLK_j, "J", nullptr},
        {4, SDLK_k, "K", nullptr},
        {4, SDLK_l, "L", nullptr},
        {4, SDLK_m, "M", nullptr},
        {4, none, "%", "ù"},
        {4, SDLK_ASTERISK, "µ", "*"},
        {5, SDLK_RETURN, nullptr, nullptr},
    },
    {
        {5, SDLK_LSHIFT, "Maj", nullptr},
        {4, SDLK_LESS, ">", "<"},
        {4, SDLK_w, "W", nullptr},
        {4, SDLK_x, "X", nullptr},
        {4, SDLK_c, "C", nullptr},
        {4, SDLK_v, "V", nullptr},
        {4, SDLK_b, "B", nullptr},
        {4, SDLK_n, "N", nullptr},
        {4, SDLK_COMMA, "?", ","},
        {4, SDLK_SEMICOLON, ".", ";"},
        {4, SDLK_COLON, "/", ":"},
        {4, SDLK_EXCLAIM, "§", "!"},
        {11, SDLK_RSHIFT, "Maj", nullptr},
    },
    {
        {5, SDLK_LCTRL, "Ctrl", nullptr},
        {5, SDLK_LSUPER, "Super", nullptr},
        {5, SDLK_LALT, "Alt", nullptr},
        {25, SDLK_SPACE, "", nullptr},
        {5, SDLK_MODE, "Alt Gr", nullptr},
        {5, SDLK_RSUPER, "Super", nullptr},
        {5, SDLK_MENU, "Menu", nullptr},
        {5, SDLK_RCTRL, "Ctrl", nullptr},
    },
};

struct Family {
    KeyGroup group;
    const char *name;
    const char *colour;
};

// Colours that stay apart for the common kinds of colour blindness.
constexpr Family families[] = {
    {KeyGroup::delay, "delay", "#e69f00"},
    {KeyGroup::flute, "flute", "#56b4e9"},
    {KeyGroup::organ, "organ", "#009e73"},
    {KeyGroup::shamisen, "shamisen", "#cc79a7"},
    {KeyGroup::bass, "bass (one at a time)", "#f0e442"},
};

const char *family_colour(KeyGroup group) {
    for (const Family &family : families)
        if (family.group == group) return family.colour;
    return "#ffffff";
}

std::string escape(const char *text) {
    std::string out;
    for (const char *c = text; *c != '\0'; ++c) {
        switch (*c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += *c; break;
        }
    }
    return out;
}

// The key-map row for a symbol, or null.  Counts how often each row is used
// so that main can tell a row that has no cap on the chart.
const KeyBinding *binding_for(SDLKey sym, std::vector<int> &uses) {
    if (sym == none) return nullptr;
    for (int i = 0; i < key_map_size; ++i) {
        if (key_map[i].sym == sym) {
            ++uses[i];
            return &key_map[i];
        }
    }
    return nullptr;
}

void draw_cap(std::string &svg, int x, int y, int width, const Cap &cap,
              const KeyBinding *binding) {
    const int w = width - gap;
    const int h = unit - gap;
    const char *fill = binding != nullptr ? family_colour(binding->group) : "#f4f4f4";
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "  <rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" rx=\"6\" fill=\"%s\" "
                  "stroke=\"#555\" stroke-width=\"1.5\"/>\n",
                  x, y, w, h, fill);
    svg += buf;
    if (cap.top != nullptr && *cap.top != '\0') {
        std::snprintf(buf, sizeof buf, "  <text x=\"%d\" y=\"%d\" class=\"cap\">%s</text>\n", x + 7,
                      y + 18, escape(cap.top).c_str());
        svg += buf;
    }
    if (cap.low != nullptr) {
        std::snprintf(buf, sizeof buf, "  <text x=\"%d\" y=\"%d\" class=\"cap\">%s</text>\n", x + 7,
                      y + 36, escape(cap.low).c_str());
        svg += buf;
    }
    if (binding != nullptr) {
        std::snprintf(buf, sizeof buf, "  <text x=\"%d\" y=\"%d\" class=\"loop\">%s</text>\n",
                      x + w / 2, y + h - 8, escape(binding->stem).c_str());
        svg += buf;
    }
}

// The ISO Enter key spans two rows: wide on top, narrower below, flush right.
void draw_enter(std::string &svg, int x_top, int x_low, int y) {
    const int right = margin + board_width - gap;
    const int bottom = y + 2 * unit - gap;
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "  <path d=\"M%d %dH%dV%dH%dV%dH%dZ\" fill=\"#f4f4f4\" stroke=\"#555\" "
                  "stroke-width=\"1.5\" stroke-linejoin=\"round\"/>\n"
                  "  <text x=\"%d\" y=\"%d\" class=\"cap\">Entrée</text>\n",
                  x_top, y, right, bottom, x_low, y + unit - gap, x_top, x_top + 7, y + 18);
    svg += buf;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.svg\n", argv[0]);
        return 2;
    }

    const int width = board_width + 2 * margin;
    const int board_top = margin + title_height;
    const int height = board_top + 6 * unit + row_gap + legend_height + margin;

    std::string svg;
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
                  "viewBox=\"0 0 %d %d\">\n"
                  "  <title>Music box key chart, French AZERTY keyboard</title>\n"
                  "  <style>\n"
                  "    text { font-family: sans-serif; fill: #222; }\n"
                  "    .title { font-size: 22px; font-weight: bold; }\n"
                  "    .note { font-size: 14px; }\n"
                  "    .cap { font-size: 14px; }\n"
                  "    .loop { font-size: 11px; font-weight: bold; text-anchor: middle; }\n"
                  "  </style>\n"
                  "  <rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n"
                  "  <text x=\"%d\" y=\"%d\" class=\"title\">Music box: which key plays "
                  "which loop (French AZERTY keyboard)</text>\n",
                  width, height, width, height, width, height, margin, margin + 26);
    svg += buf;

    std::vector<int> uses(key_map_size, 0);
    int y = board_top;
    int enter_top_x = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        int x = margin;
        for (const Cap &cap : rows[r]) {
            const int cap_width = cap.quarters * unit / 4;
            const bool enter = cap.sym == SDLK_RETURN;
            const bool blank = cap.top == nullptr && !enter;
            const KeyBinding *binding = blank ? nullptr : binding_for(cap.sym, uses);
            if (enter && cap.top != nullptr)
                enter_top_x = x;  // the upper half: drawn with the lower one
            else if (enter)
                draw_enter(svg, enter_top_x, x, y - unit);
            else if (!blank)
                draw_cap(svg, x, y, cap_width, cap, binding);
            x += cap_width;
        }
        y += unit + (r == 0 ? row_gap : 0);
    }

    // The legend: one swatch per family, then what the keys do.
    y += 20;
    int x = margin;
    for (const Family &family : families) {
        std::snprintf(buf, sizeof buf,
                      "  <rect x=\"%d\" y=\"%d\" width=\"24\" height=\"24\" rx=\"4\" fill=\"%s\" "
                      "stroke=\"#555\"/>\n"
                      "  <text x=\"%d\" y=\"%d\" class=\"note\">%s</text>\n",
                      x, y, family.colour, x + 32, y + 17, escape(family.name).c_str());
        svg += buf;
        x += 200;
    }
    std::snprintf(buf, sizeof buf,
                  "  <text x=\"%d\" y=\"%d\" class=\"note\">A coloured key switches its loop "
                  "on or off; F1 to F7 choose which bass line sounds. The beat plays all the "
                  "time and has no key.</text>\n"
                  "  <text x=\"%d\" y=\"%d\" class=\"note\">Keys go by the symbol they type: "
                  "under another layout each loop moves with its symbol.</text>\n",
                  margin, y + 52, margin, y + 72);
    svg += buf;
    svg += "</svg>\n";

    // Every row of the key map must have exactly one cap on the chart.
    bool complete = true;
    for (int i = 0; i < key_map_size; ++i) {
        if (uses[i] != 1) {
            std::fprintf(stderr, "%s: key '%s' (%s) is on the chart %d times, not once\n", argv[0],
                         key_map[i].label, key_map[i].stem, uses[i]);
            complete = false;
        }
    }
    if (!complete) return 1;

    std::FILE *out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(svg.data(), 1, svg.size(), out) == svg.size();
    if (std::fclose(out) != 0 || !written) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
