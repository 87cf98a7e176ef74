/* A program built against the installed package: one counter in a registry,
 * serialized inside an event loop, printed and checked. Exit status 0 when
 * the text is exactly what the library promises. */
#include <stdio.h>
#include <string.h>

#include <nuv_stats.h>

/* The HELP and TYPE lines carry the bare name, the sample adds _total, and the value is 1 + 2. */
static const char expected[] = "# HELP consumer_events Events seen by the consumer.\n"
                               "# TYPE consumer_events counter\n"
                               "consumer_events_total 3\n"
                               "# EOF\n";

/* Filled by publish inside the loop and read by main after it; len leaves out the terminating
   null. */
struct run {
    char text[1024];
    size_t len;
};

static int publish(struct nuv_co *co, void *arg)
{
    struct run *r = arg;
    nuv_stats_registry registry;
    bufqueue q;
    const char *chunk;
    uint32_t n;

    (void)co;
    nuv_stats_registry_init(&registry);
    nuv_metric *events = nuv_stats_new_counter_v(&registry, "consumer_events", "Events seen by the consumer.", NULL);
    nuv_stats_addv(events, NULL, 1);
    nuv_stats_addv(events, NULL, 2);

    bufqueue_init(&q);
    nuv_stats_serialize_all(&registry, &q);
    r->len = 0;
    /* The queue may hold the text in several chunks. A chunk is copied before it is drained, and a
       length of 0 means the queue is empty. */
    while ((n = bufqueue_peek(&q, &chunk)) > 0) {
        /* Keeps one byte for the terminator: at len 1000 a chunk of 100 is cut to 23, which fills
           1023 bytes and ends the loop. Text cut this way fails the comparison in main. */
        if (r->len + n >= sizeof r->text)
            n = (uint32_t)(sizeof r->text - 1 - r->len);
        memcpy(r->text + r->len, chunk, n);
        r->len += n;
        bufqueue_drain(&q, n);
        if (r->len == sizeof r->text - 1)
            break;
    }
    r->text[r->len] = '\0';
    /* Also releases what is left when the loop stopped at a full buffer. */
    bufqueue_clear(&q);

    nuv_stats_free_metric(events);
    nuv_stats_registry_fini(&registry);
    return 0;
}

int main(void)
{
    static struct run r;
    int rc = nuv_run(publish, &r);
    if (rc != 0) {
        fprintf(stderr, "consumer: nuv_run failed: %d\n", rc);
        return 1;
    }
    nuv_terminate();
    fputs(r.text, stdout);
    if (strcmp(r.text, expected) != 0) {
        fprintf(stderr, "consumer: unexpected text\n");
        return 1;
    }
    return 0;
}
