// The bidirectional algorithm over one terminal line: paragraph level, explicit levels, isolating
// run sequences, weak, bracket-pair and neutral resolution, implicit levels, line levels,
// mirroring and reordering.
#include "terminal/bidi.h"

#include <cstdint>
#include <cstring>

#include "terminal/bidi_internal.h"
#include "utils/fatal.h"
#include "utils/memory.h"

// Brings the cells of a line from reading order into display order, in place. do_bidi_new cuts the
// line at separators and gives each piece to bidi_paragraph, which leaves it alone when nothing
// asks for reordering and otherwise runs the passes in a fixed order. The passes share the
// context's arrays: origtypes keeps the class as looked up, types is rewritten from pass to pass,
// and levels finally decides the reversals. Two arrays, runindices and bracketpartner, are reused
// with a new meaning along the way, so the passes cannot be freely reordered.
#define lenof(a) (sizeof(a) / sizeof(*(a)))

// Marks an index without a partner; no position in a line can reach this value.
static const size_t NONE = SIZE_MAX;

// Zeroing gives a capacity of 0 and null arrays, so the first non-empty paragraph allocates them.
// It also leaves hint at BIDI_L, the enumerator with value 0, so a caller of do_bidi_new that
// wants another direction must set it.
BidiContext *bidi_new()
{
    BidiContext *ctx = mem_new_array<BidiContext>(1);
    memset(ctx, 0, sizeof(*ctx));
    return ctx;
}

// Accepts null. The text pointer is left alone, since it refers to the caller's cells.
void bidi_free(BidiContext *ctx)
{
    if (!ctx)
        return;
    mem_free(ctx->types);
    mem_free(ctx->origtypes);
    mem_free(ctx->levels);
    mem_free(ctx->visited);
    mem_free(ctx->runindices);
    mem_free(ctx->bracketpartner);
    mem_free(ctx->runseqs);
    mem_free(ctx);
}

// All arrays share one capacity, which at least doubles when it grows: from 80, a request for 100
// gives 160 and a request for 200 gives 200. One run sequence per character is enough room,
// because a sequence holds at least one character.
static void bidi_grow(BidiContext *ctx, size_t n)
{
    if (n <= ctx->capacity)
        return;
    size_t cap = ctx->capacity * 2 > n ? ctx->capacity * 2 : n;
    ctx->types = static_cast<BidiClass *>(mem_realloc(ctx->types, cap, sizeof(BidiClass)));
    ctx->origtypes = static_cast<BidiClass *>(mem_realloc(ctx->origtypes, cap, sizeof(BidiClass)));
    ctx->levels = static_cast<unsigned char *>(mem_realloc(ctx->levels, cap, 1));
    ctx->visited = static_cast<bool *>(mem_realloc(ctx->visited, cap, sizeof(bool)));
    ctx->runindices = static_cast<size_t *>(mem_realloc(ctx->runindices, cap, sizeof(size_t)));
    ctx->bracketpartner = static_cast<size_t *>(mem_realloc(ctx->bracketpartner, cap, sizeof(size_t)));
    ctx->runseqs = static_cast<BidiRunSequence *>(mem_realloc(ctx->runseqs, cap, sizeof(BidiRunSequence)));
    ctx->capacity = cap;
}

// Characters of these classes keep their cell in the text but enter no run sequence. Callers test
// the original class, and line_levels gives such characters their final level.
static bool is_removed(BidiClass c)
{
    return c == BIDI_LRE || c == BIDI_RLE || c == BIDI_LRO || c == BIDI_RLO || c == BIDI_PDF ||
           c == BIDI_BN;
}

static bool is_isolate_initiator(BidiClass c)
{
    return c == BIDI_LRI || c == BIDI_RLI || c == BIDI_FSI;
}

// Neutral and isolate formatting classes, as N1 and N2 see them.
static bool is_ni(BidiClass c)
{
    return c == BIDI_B || c == BIDI_S || c == BIDI_WS || c == BIDI_ON || is_isolate_initiator(c) ||
           c == BIDI_PDI;
}

// L, or R for R, AL, EN and AN; ON otherwise.
static BidiClass strong_dir(BidiClass c)
{
    if (c == BIDI_L)
        return BIDI_L;
    if (c == BIDI_R || c == BIDI_AL || c == BIDI_EN || c == BIDI_AN)
        return BIDI_R;
    return BIDI_ON;
}

// Each isolate initiator's matching PDI goes in bracketpartner; matched PDIs are marked visited.
static void match_isolates(BidiContext *ctx)
{
    // Open initiators are kept on a stack so that nested isolates pair from the inside out. With
    // initiators at 0 and 2 and PDIs at 4 and 6, 2 pairs with 4 and 0 with 6. A PDI that finds the
    // stack empty stays unvisited, which later lets it start a run sequence.
    size_t n = ctx->textlen, depth = 0;
    size_t *open = ctx->runindices;  // scratch until the run sequences are built
    for (size_t i = 0; i < n; i++) {
        ctx->bracketpartner[i] = NONE;
        ctx->visited[i] = false;
    }
    for (size_t i = 0; i < n; i++) {
        BidiClass c = ctx->origtypes[i];
        if (is_isolate_initiator(c)) {
            open[depth++] = i;
        } else if (c == BIDI_PDI && depth > 0) {
            ctx->bracketpartner[open[--depth]] = i;
            ctx->visited[i] = true;
        }
    }
}

// The first L, R or AL in [start, end) outside isolates, or ON.
static BidiClass first_strong(const BidiContext *ctx, size_t start, size_t end)
{
    for (size_t i = start; i < end; i++) {
        BidiClass c = ctx->origtypes[i];
        if (c == BIDI_L || c == BIDI_R || c == BIDI_AL)
            return c;
        if (is_isolate_initiator(c)) {
            // An isolate that is never closed reaches to the end, so no character after it can
            // count.
            if (ctx->bracketpartner[i] == NONE)
                return BIDI_ON;
            // Lands on the matching PDI; the loop's own increment then steps past it.
            i = ctx->bracketpartner[i];
        }
    }
    return BIDI_ON;
}

// Each pushed level is higher than the one below it, so levels 0 to 125 need at most 126 entries
// and the array cannot fill up. The new entry goes into the next slot, so a pointer to the old top
// stays usable.
static void ds_push(BidiContext *ctx, unsigned level, BidiOverride ovr, bool isolate)
{
    VT_ASSERT(ctx->ds_sp < lenof(ctx->dsstack));
    ctx->dsstack[ctx->ds_sp++] = {static_cast<unsigned char>(level), ovr, isolate};
}

// One pass over the text with a stack of open embeddings and isolates, where the top entry
// supplies the level and any override. Openers that find no room are counted instead of pushed, so
// that their closers are used up on the counters and do not pop an entry that belongs to another
// opener.
static void explicit_levels(BidiContext *ctx)
{
    size_t n = ctx->textlen;
    ctx->ds_sp = 0;
    ctx->overflow_isolate_count = ctx->overflow_embedding_count = ctx->valid_isolate_count = 0;
    ds_push(ctx, ctx->paragraphlevel, BIDI_OVERRIDE_NONE, false);

    for (size_t i = 0; i < n; i++) {
        VT_ASSERT(ctx->ds_sp > 0);
        const BidiStackEntry *top = &ctx->dsstack[ctx->ds_sp - 1];
        BidiClass c = ctx->origtypes[i];
        // Captures top by reference, which the PDI case depends on: it repoints top after popping
        // and then calls this. Without an override the class stays as it was.
        auto take_current = [&]() {
            ctx->levels[i] = top->level;
            if (top->override == BIDI_OVERRIDE_L)
                ctx->types[i] = BIDI_L;
            else if (top->override == BIDI_OVERRIDE_R)
                ctx->types[i] = BIDI_R;
        };
        switch (c) {
        case BIDI_RLE: case BIDI_LRE: case BIDI_RLO: case BIDI_LRO: {
            bool rtl = c == BIDI_RLE || c == BIDI_RLO;
            // The next odd level for right-to-left, the next even one for left-to-right: from 0
            // they are 1 and 2, from 1 they are 3 and 2.
            unsigned level = rtl ? (top->level + 1u) | 1u : (top->level + 2u) & ~1u;
            ctx->levels[i] = top->level;
            // Once an opener has been refused, later ones are refused too, even if their level
            // would fit. At level 124 an LRE asks for 126 and is refused; an RLE after it would
            // get 125 but is only counted, which keeps the closers in step.
            if (level <= BIDI_MAX_DEPTH && ctx->overflow_isolate_count == 0 &&
                ctx->overflow_embedding_count == 0) {
                ds_push(ctx, level,
                        c == BIDI_RLO   ? BIDI_OVERRIDE_R
                        : c == BIDI_LRO ? BIDI_OVERRIDE_L
                                        : BIDI_OVERRIDE_NONE,
                        false);
            } else if (ctx->overflow_isolate_count == 0) {
                ctx->overflow_embedding_count++;
            }
            break;
        }
        case BIDI_RLI: case BIDI_LRI: case BIDI_FSI: {
            // The initiator belongs to the text around the isolate, so it takes its level and
            // override before the new entry is pushed.
            take_current();
            bool rtl = c == BIDI_RLI;
            if (c == BIDI_FSI) {
                // FSI takes its direction from its own content, up to the matching PDI or the end
                // of the text. Content without a strong character counts as left-to-right.
                size_t end = ctx->bracketpartner[i] == NONE ? n : ctx->bracketpartner[i];
                BidiClass s = first_strong(ctx, i + 1, end);
                rtl = s == BIDI_R || s == BIDI_AL;
            }
            unsigned level = rtl ? (top->level + 1u) | 1u : (top->level + 2u) & ~1u;
            if (level <= BIDI_MAX_DEPTH && ctx->overflow_isolate_count == 0 &&
                ctx->overflow_embedding_count == 0) {
                ctx->valid_isolate_count++;
                ds_push(ctx, level, BIDI_OVERRIDE_NONE, true);
            } else {
                ctx->overflow_isolate_count++;
            }
            break;
        }
        case BIDI_PDI:
            // Refused isolates are the innermost ones, so they are closed first. A PDI with no
            // isolate open changes nothing on the stack.
            if (ctx->overflow_isolate_count > 0) {
                ctx->overflow_isolate_count--;
            } else if (ctx->valid_isolate_count > 0) {
                // Embeddings opened inside the isolate and never closed end with it, both the
                // counted ones and those still on the stack. The loop must meet an isolate entry,
                // since valid_isolate_count is the number of them on the stack.
                ctx->overflow_embedding_count = 0;
                while (!ctx->dsstack[ctx->ds_sp - 1].isolate) {
                    ctx->ds_sp--;
                    VT_ASSERT(ctx->ds_sp > 0);
                }
                ctx->ds_sp--;
                VT_ASSERT(ctx->ds_sp > 0);
                ctx->valid_isolate_count--;
            }
            // The PDI takes the level outside the isolate, the same as its initiator.
            // find_run_sequences asserts this when it joins the two.
            top = &ctx->dsstack[ctx->ds_sp - 1];
            take_current();
            break;
        case BIDI_PDF:
            ctx->levels[i] = top->level;
            // A PDF closes nothing across an isolate boundary: within a refused isolate it is
            // ignored, and an isolate entry on top is not popped. The bottom entry, which holds
            // the paragraph level, also stays.
            if (ctx->overflow_isolate_count > 0) {
            } else if (ctx->overflow_embedding_count > 0) {
                ctx->overflow_embedding_count--;
            } else if (!top->isolate && ctx->ds_sp >= 2) {
                ctx->ds_sp--;
            }
            break;
        case BIDI_B:
            // Paragraphs are split before this runs, so a separator can only end the text.
            VT_ASSERT(i == ctx->textlen - 1);
            ctx->levels[i] = ctx->paragraphlevel;
            break;
        case BIDI_BN:
            ctx->levels[i] = top->level;
            break;
        case BIDI_L: case BIDI_R: case BIDI_AL: case BIDI_EN: case BIDI_ES: case BIDI_ET:
        case BIDI_AN: case BIDI_CS: case BIDI_NSM: case BIDI_S: case BIDI_WS: case BIDI_ON:
            take_current();
            break;
        default:
            VT_ASSERT(false && "how did this get past the outer switch?");
        }
    }

    // X9: the embedding and override controls and BN drop out of the rest.
    for (size_t i = 0; i < n; i++)
        if (is_removed(ctx->origtypes[i]))
            ctx->types[i] = BIDI_BN;
}

// Groups the characters into sequences of equal level, carrying a sequence across an isolate from
// the initiator to its PDI. For L, LRI, L, PDI, L in a paragraph of level 0 the levels are 0 0 2 0
// 0, which gives one sequence of positions 0, 1, 3, 4 and another of position 2.
static void find_run_sequences(BidiContext *ctx)
{
    size_t n = ctx->textlen, nidx = 0;
    ctx->nrunseqs = 0;
    bool have_prev = false;
    unsigned char prevlevel = 0;
    for (size_t i = 0; i < n; i++) {
        if (is_removed(ctx->origtypes[i]))
            continue;
        bool run_start = !have_prev || ctx->levels[i] != prevlevel;
        have_prev = true;
        prevlevel = ctx->levels[i];
        // A matched PDI at the start of a level run was already taken into the sequence of its
        // initiator, so starting one here would list it twice.
        if (!run_start || (ctx->origtypes[i] == BIDI_PDI && ctx->visited[i]))
            continue;

        BidiRunSequence *seq = &ctx->runseqs[ctx->nrunseqs++];
        seq->start = nidx;
        unsigned char irslevel = ctx->levels[i];
        size_t k = i;
        while (true) {
            size_t last = k;
            for (size_t j = k; j < n; j++) {
                if (is_removed(ctx->origtypes[j]))
                    continue;
                if (ctx->levels[j] != irslevel)
                    break;
                ctx->runindices[nidx++] = j;
                last = j;
            }
            // A level run that ends in a matched initiator goes on at the PDI; with anything else
            // at its end the sequence is finished.
            if (!is_isolate_initiator(ctx->origtypes[last]) || ctx->bracketpartner[last] == NONE)
                break;
            k = ctx->bracketpartner[last];
            VT_ASSERT(ctx->levels[k] == irslevel);
        }
        seq->end = nidx;

        // The sequence's borders take the direction of the higher of two levels: its own and that
        // of the nearest kept character outside, or the paragraph level at the ends of the text. A
        // level 0 sequence followed by level 1 text thus gets eos R.
        size_t first = ctx->runindices[seq->start], lastc = ctx->runindices[seq->end - 1];
        unsigned before = ctx->paragraphlevel, after = ctx->paragraphlevel;
        for (size_t j = first; j-- > 0;) {
            if (!is_removed(ctx->origtypes[j])) {
                before = ctx->levels[j];
                break;
            }
        }
        // An initiator can be last only when it has no PDI, and then the paragraph level stands in
        // for what follows, not the level of the isolated text.
        if (!is_isolate_initiator(ctx->origtypes[lastc])) {
            for (size_t j = lastc + 1; j < n; j++) {
                if (!is_removed(ctx->origtypes[j])) {
                    after = ctx->levels[j];
                    break;
                }
            }
        }
        auto higher = [](unsigned a, unsigned b) { return a > b ? a : b; };
        seq->sos = (higher(irslevel, before) & 1) ? BIDI_R : BIDI_L;
        seq->eos = (higher(irslevel, after) & 1) ? BIDI_R : BIDI_L;
        seq->embdir = (irslevel & 1) ? BIDI_R : BIDI_L;
    }
}

// W1-W7 over one run sequence.
static void resolve_weak(BidiContext *ctx, const BidiRunSequence *seq)
{
    // The rules work on positions in the sequence, and idx turns these into text positions. The
    // neighbours k - 1 and k + 1 therefore skip removed characters and the content of isolates.
    size_t *idx = ctx->runindices + seq->start, m = seq->end - seq->start;
    BidiClass *t = ctx->types;

    // Going left to right lets a chain of marks take the class of the character before the first
    // one.
    for (size_t k = 0; k < m; k++) {
        if (t[idx[k]] != BIDI_NSM)
            continue;
        if (k == 0) {
            t[idx[k]] = seq->sos;
        } else {
            BidiClass p = t[idx[k - 1]];
            t[idx[k]] = is_isolate_initiator(p) || p == BIDI_PDI ? BIDI_ON : p;
        }
    }
    // Must come before AL is turned into R below, because digits become AN after AL but not after
    // R.
    BidiClass last_strong = seq->sos;
    for (size_t k = 0; k < m; k++) {
        BidiClass c = t[idx[k]];
        if (c == BIDI_L || c == BIDI_R || c == BIDI_AL)
            last_strong = c;
        else if (c == BIDI_EN && last_strong == BIDI_AL)
            t[idx[k]] = BIDI_AN;
    }
    for (size_t k = 0; k < m; k++)
        if (t[idx[k]] == BIDI_AL)
            t[idx[k]] = BIDI_R;
    // A single separator between two numbers of one kind joins them: EN CS EN becomes all EN. With
    // two separators in a row neither has numbers on both sides, so both end up as ON further
    // down.
    for (size_t k = 1; k + 1 < m; k++) {
        BidiClass c = t[idx[k]], a = t[idx[k - 1]], b = t[idx[k + 1]];
        if ((c == BIDI_ES || c == BIDI_CS) && a == BIDI_EN && b == BIDI_EN)
            t[idx[k]] = BIDI_EN;
        else if (c == BIDI_CS && a == BIDI_AN && b == BIDI_AN)
            t[idx[k]] = BIDI_AN;
    }
    for (size_t k = 0; k < m;) {
        if (t[idx[k]] != BIDI_ET) {
            k++;
            continue;
        }
        // A whole run of terminators becomes EN if a European number touches either end, so ET ET
        // EN turns into three EN. Digits already changed to AN do not count.
        size_t e = k;
        while (e < m && t[idx[e]] == BIDI_ET)
            e++;
        if ((k > 0 && t[idx[k - 1]] == BIDI_EN) || (e < m && t[idx[e]] == BIDI_EN))
            for (size_t j = k; j < e; j++)
                t[idx[j]] = BIDI_EN;
        k = e;
    }
    for (size_t k = 0; k < m; k++) {
        BidiClass c = t[idx[k]];
        if (c == BIDI_ES || c == BIDI_ET || c == BIDI_CS)
            t[idx[k]] = BIDI_ON;
    }
    // Starts again from the border, since the earlier walk left the last strong class of the
    // sequence here. EN after L becomes L, which keeps digits in left-to-right text at the level
    // of their surroundings.
    last_strong = seq->sos;
    for (size_t k = 0; k < m; k++) {
        BidiClass c = t[idx[k]];
        if (c == BIDI_L || c == BIDI_R)
            last_strong = c;
        else if (c == BIDI_EN && last_strong == BIDI_L)
            t[idx[k]] = BIDI_L;
    }
}

// N0: paired brackets over one run sequence.
static void resolve_brackets(BidiContext *ctx, const BidiRunSequence *seq)
{
    size_t *idx = ctx->runindices + seq->start, m = seq->end - seq->start;
    BidiClass *t = ctx->types;
    size_t *partner = ctx->bracketpartner;

    // From here on the partner array holds bracket positions within the sequence. That overwrites
    // the isolate matches, which find_run_sequences has finished using for the whole paragraph.
    for (size_t k = 0; k < m; k++)
        partner[idx[k]] = NONE;
    size_t sp = 0;
    for (size_t k = 0; k < m; k++) {
        // A bracket under a directional override already has type L or R and takes no part in
        // pairing.
        if (t[idx[k]] != BIDI_ON)
            continue;
        uint32_t ch = ctx->text[idx[k]].wc;
        const BidiBracketPair *bp = bidi_find_bracket(ch);
        if (!bp)
            continue;
        if (bp->type == BIDI_BRACKET_OPEN) {
            // With the stack full no further pairs are sought in this sequence; those already
            // found are still resolved.
            if (sp == lenof(ctx->bstack))
                break;
            ctx->bstack[sp++] = {ch, k};
        } else {
            // Searches from the innermost opener outward. Cutting the stack at the match drops
            // unclosed openers above it: in "( [ )" the round brackets pair and the square one is
            // left alone. A closer without a match leaves the stack as it is.
            for (size_t s = sp; s-- > 0;) {
                uint32_t o = ctx->bstack[s].ch;
                if (o == bp->pair || (bp->equiv && o == bp->equiv)) {
                    partner[idx[ctx->bstack[s].pos]] = k;
                    sp = s;
                    break;
                }
            }
        }
    }

    auto neutral = [](BidiClass c) {
        return c == BIDI_B || c == BIDI_S || c == BIDI_WS || c == BIDI_ON;
    };
    // Marks after a bracket were given its neutral class in the weak pass, so they must follow
    // when it gets a direction. They can be recognised only by their original class.
    auto set_bracket = [&](size_t k, BidiClass dir) {
        t[idx[k]] = dir;
        for (size_t j = k + 1; j < m && ctx->origtypes[idx[j]] == BIDI_NSM; j++)
            t[idx[j]] = dir;
    };
    // Pairs are taken in the order of their openers, so the search before an inner pair already
    // sees the direction given to an outer one.
    for (size_t k = 0; k < m; k++) {
        size_t close = partner[idx[k]];
        if (close == NONE || !neutral(t[idx[k]]) || !neutral(t[idx[close]]))
            continue;
        bool found_emb = false, found_opp = false;
        // One character of the embedding direction inside the pair settles it. Numbers count as R
        // here.
        for (size_t j = k + 1; j < close; j++) {
            BidiClass s = strong_dir(t[idx[j]]);
            if (s == seq->embdir) {
                found_emb = true;
                break;
            }
            if (s != BIDI_ON)
                found_opp = true;
        }
        BidiClass dir = BIDI_ON;
        if (found_emb) {
            dir = seq->embdir;
        } else if (found_opp) {
            // With only the opposite direction inside, the text before the opener decides. At an
            // even level, brackets around R become R after R, but L after L or when an L border
            // comes first.
            dir = seq->sos;
            for (size_t j = k; j-- > 0;) {
                BidiClass s = strong_dir(t[idx[j]]);
                if (s != BIDI_ON) {
                    dir = s;
                    break;
                }
            }
        }
        // A pair with nothing strong inside stays neutral and is left to the next pass.
        if (dir != BIDI_ON) {
            set_bracket(k, dir);
            set_bracket(close, dir);
        }
    }
}

// N1, N2, then I1, I2 over one run sequence.
static void resolve_neutral_implicit(BidiContext *ctx, const BidiRunSequence *seq)
{
    size_t *idx = ctx->runindices + seq->start, m = seq->end - seq->start;
    BidiClass *t = ctx->types;

    for (size_t k = 0; k < m;) {
        if (!is_ni(t[idx[k]])) {
            k++;
            continue;
        }
        size_t e = k;
        while (e < m && is_ni(t[idx[e]]))
            e++;
        // After the weak pass the characters beside a neutral run are L, R or numbers, and numbers
        // count as R. A space between R and EN thus becomes R, while one between L and R takes the
        // embedding direction.
        BidiClass lead = k == 0 ? seq->sos : strong_dir(t[idx[k - 1]]);
        BidiClass trail = e == m ? seq->eos : strong_dir(t[idx[e]]);
        BidiClass dir = lead == trail ? lead : seq->embdir;
        for (size_t j = k; j < e; j++)
            t[idx[j]] = dir;
        k = e;
    }
    for (size_t k = 0; k < m; k++) {
        size_t i = idx[k];
        BidiClass c = t[i];
        // At level 0, R goes to 1 and numbers go to 2; at level 1, L and numbers go to 2. Numbers
        // thus lie one level above the right-to-left text around them and still read left to right
        // after the reversals.
        if ((ctx->levels[i] & 1) == 0) {
            if (c == BIDI_R)
                ctx->levels[i] += 1;
            else if (c == BIDI_AN || c == BIDI_EN)
                ctx->levels[i] += 2;
        } else if (c == BIDI_L || c == BIDI_EN || c == BIDI_AN) {
            ctx->levels[i] += 1;
        }
    }
}

// L1, on the original classes.
static void line_levels(BidiContext *ctx)
{
    // Walks backwards so that trailing tells whether only whitespace, isolate controls and removed
    // characters lie between here and a separator or the end of the line. The original classes are
    // needed because types has been resolved to directions by now.
    size_t n = ctx->textlen;
    bool trailing = true;
    for (size_t i = n; i-- > 0;) {
        BidiClass c = ctx->origtypes[i];
        if (c == BIDI_S || c == BIDI_B) {
            ctx->levels[i] = ctx->paragraphlevel;
            trailing = true;
        } else if (c == BIDI_WS || is_isolate_initiator(c) || c == BIDI_PDI) {
            if (trailing)
                ctx->levels[i] = ctx->paragraphlevel;
        } else if (!is_removed(c)) {
            trailing = false;
        }
    }
    // Going forward lets a row of removed characters pass on the level of the one before them, so
    // they move along with it and do not split a run.
    for (size_t i = 0; i < n; i++)
        if (is_removed(ctx->origtypes[i]))
            ctx->levels[i] = i ? ctx->levels[i - 1] : ctx->paragraphlevel;
}

// L4 and L2.
static void mirror_and_reorder(BidiContext *ctx)
{
    size_t n = ctx->textlen;
    BidiChar *text = ctx->text;
    unsigned char *levels = ctx->levels;
    unsigned char maxlevel = 0;
    // Mirroring has to wait until the brackets are paired, as that pass looks up the unmirrored
    // characters.
    for (size_t i = 0; i < n; i++) {
        if (levels[i] & 1) {
            uint32_t m = bidi_mirror(text[i].wc);
            if (m)
                text[i].wc = m;
        }
        if (levels[i] > maxlevel)
            maxlevel = levels[i];
    }
    // Reverses every stretch at or above each level, from the highest down to 1. For A B 1 2 C
    // with levels 1 1 2 2 1, level 2 gives A B 2 1 C and level 1 then gives C 1 2 B A. The levels
    // are swapped along with the cells so that the next round finds the right stretches.
    for (unsigned level = maxlevel; level >= 1; level--) {
        for (size_t i = 0; i < n;) {
            if (levels[i] < level) {
                i++;
                continue;
            }
            size_t e = i;
            while (e < n && levels[e] >= level)
                e++;
            for (size_t a = i, b = e - 1; a < b; a++, b--) {
                BidiChar tc = text[a];
                text[a] = text[b];
                text[b] = tc;
                unsigned char tl = levels[a];
                levels[a] = levels[b];
                levels[b] = tl;
            }
            i = e;
        }
    }
}

// One paragraph: a separator, if any, is its last character.
static void bidi_paragraph(BidiContext *ctx, BidiChar *text, size_t count)
{
    bidi_grow(ctx, count);
    ctx->text = text;
    ctx->textlen = count;
    // A right-to-left hint alone forces the full run, because it changes the order even of text
    // with no right-to-left characters.
    bool rtl = bidi_class_is_rtl(ctx->hint);
    for (size_t i = 0; i < count; i++) {
        ctx->types[i] = ctx->origtypes[i] = bidi_get_class(text[i].wc);
        rtl = rtl || bidi_class_is_rtl(ctx->types[i]);
    }
    if (!rtl)
        return;

    match_isolates(ctx);
    if (ctx->hint == BIDI_L) {
        ctx->paragraphlevel = 0;
    } else if (ctx->hint == BIDI_R) {
        ctx->paragraphlevel = 1;
    } else {
        BidiClass s = first_strong(ctx, 0, count);
        ctx->paragraphlevel = s == BIDI_R || s == BIDI_AL ? 1 : 0;
    }
    explicit_levels(ctx);
    find_run_sequences(ctx);
    // The sequences share no characters, so they can be resolved one after another. Within a
    // sequence the three steps build on each other: brackets need the weak classes, and neutrals
    // need the brackets settled.
    for (size_t s = 0; s < ctx->nrunseqs; s++) {
        resolve_weak(ctx, &ctx->runseqs[s]);
        resolve_brackets(ctx, &ctx->runseqs[s]);
        resolve_neutral_implicit(ctx, &ctx->runseqs[s]);
    }
    line_levels(ctx);
    mirror_and_reorder(ctx);
}

void do_bidi_new(BidiContext *ctx, BidiChar *text, size_t count)
{
    // A paragraph separator inside the line ends a paragraph of its own.
    size_t start = 0;
    // A separator in the last cell does not split, so no empty paragraph follows it. L, B, R gives
    // paragraphs of two cells and one, and reordering never moves a cell across that border. With
    // a hint of ON each takes its own direction.
    for (size_t i = 0; i < count; i++) {
        if (i + 1 < count && bidi_get_class(text[i].wc) == BIDI_B) {
            bidi_paragraph(ctx, text + start, i + 1 - start);
            start = i + 1;
        }
    }
    bidi_paragraph(ctx, text + start, count - start);
}

void do_bidi(BidiContext *ctx, BidiChar *text, size_t count)
{
    // Stays set in the context, so a later do_bidi_new must set its own hint again.
    ctx->hint = BIDI_ON;
    do_bidi_new(ctx, text, count);
}
