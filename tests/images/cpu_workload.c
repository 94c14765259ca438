/* A CPU-bound workload in the manner of the usual embedded benchmarks, built at -O2: a linked
 * list searched and sorted, a small matrix multiplied, a text scanned by a state machine and a
 * CRC-16 over the results, round after round, for ever. It waits for nothing, so the
 * fast-forward has nothing to skip: the board benchmarks run it to see what watching costs. The
 * running CRC is in `workload_crc` and the rounds done in `workload_rounds`. */
/* O2, without turning the clearing loops into memset calls (the image has no C library). */
#pragma GCC optimize("O2", "no-tree-loop-distribute-patterns")
#include "discovery.h"

VECTORS();

#define NODES 32
#define N 6

struct node {
    struct node *next;
    int16_t key;
    int16_t value;
};

static struct node pool[NODES];
static int16_t ma[N][N], mb[N][N];
static int32_t mc[N][N];
static const char text[] = "5012,-12.5e3 +7 0x1f 3.14159 -0 1e-9 42. ,,, 77777 -3.2e+4 9";
volatile uint32_t workload_crc;
volatile uint32_t workload_rounds;

static uint16_t crc16(uint16_t crc, uint32_t data) {
    for (int i = 0; i < 32; ++i) {
        const unsigned bit = (crc ^ data) & 1u;
        crc >>= 1;
        data >>= 1;
        if (bit) crc ^= 0xA001u;
    }
    return crc;
}

static struct node *list_build(uint32_t seed) {
    struct node *head = 0;
    for (int i = 0; i < NODES; ++i) {
        seed = seed * 1103515245u + 12345u;
        pool[i].key = (int16_t)(seed >> 16);
        pool[i].value = (int16_t)i;
        pool[i].next = head;
        head = &pool[i];
    }
    return head;
}

static struct node *list_find(struct node *head, int16_t key) {
    while (head != 0 && head->key != key) head = head->next;
    return head;
}

static struct node *list_sort(struct node *head) {
    /* Insertion sort by key. */
    struct node *sorted = 0;
    while (head != 0) {
        struct node *next = head->next;
        struct node **at = &sorted;
        while (*at != 0 && (*at)->key < head->key) at = &(*at)->next;
        head->next = *at;
        *at = head;
        head = next;
    }
    return sorted;
}

static uint32_t matrix(uint32_t seed) {
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            ma[i][j] = (int16_t)(seed + i * 3 - j);
            mb[i][j] = (int16_t)(seed ^ (i + 7 * j));
        }
    uint32_t sum = 0;
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            int32_t acc = 0;
            for (int k = 0; k < N; ++k) acc += ma[i][k] * mb[k][j];
            mc[i][j] = acc;
            sum += (uint32_t)acc;
        }
    return sum;
}

enum state { START, SIGN, INT, FRACTION, EXPONENT, INVALID };

static uint32_t scan(void) {
    uint32_t counts[6];
    for (int i = 0; i < 6; ++i) counts[i] = 0;
    enum state s = START;
    for (const char *p = text; *p != 0; ++p) {
        const char c = *p;
        if (c == ',' || c == ' ') {
            ++counts[s];
            s = START;
            continue;
        }
        switch (s) {
            case START: s = (c == '+' || c == '-') ? SIGN : (c >= '0' && c <= '9') ? INT : INVALID; break;
            case SIGN: s = (c >= '0' && c <= '9') ? INT : INVALID; break;
            case INT: s = c == '.' ? FRACTION : (c == 'e' || c == 'E') ? EXPONENT : (c >= '0' && c <= '9') ? INT : INVALID; break;
            case FRACTION: s = (c == 'e' || c == 'E') ? EXPONENT : (c >= '0' && c <= '9') ? FRACTION : INVALID; break;
            case EXPONENT: s = (c >= '0' && c <= '9') || c == '+' || c == '-' ? EXPONENT : INVALID; break;
            default: break;
        }
    }
    ++counts[s];
    uint32_t h = 0;
    for (int i = 0; i < 6; ++i) h = h * 31u + counts[i];
    return h;
}

void _start(void) {
    clock_48mhz_from_hse();
    uint16_t crc = 0xFFFF;
    for (uint32_t round = 1;; ++round) {
        struct node *head = list_sort(list_build(round));
        uint32_t found = 0;
        for (struct node *n = head; n != 0; n = n->next) found += list_find(head, n->key) == n;
        crc = crc16(crc, found);
        crc = crc16(crc, (uint32_t)head->key);
        crc = crc16(crc, matrix(round));
        crc = crc16(crc, scan());
        workload_crc = crc;
        workload_rounds = round;
    }
}
