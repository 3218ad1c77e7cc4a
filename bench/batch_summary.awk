# SPDX-License-Identifier: Apache-2.0
# The summary of a bench/batch_compare.sh log: medians over rounds of every
# measurement, the ratios of atom_server to redis-server (and to an older
# build, "before", when measured), the server's CPU time per request, and the
# data of the picture (requests in flight against lookups per second).
#
#   awk -v systems="before atom_server redis" -v data=FILE -v tick_us=N -f batch_summary.awk LOG
function field(name,    i, kv) {
    for (i = 1; i <= NF; ++i) { split($i, kv, "="); if (kv[1] == name) return kv[2] }
    return ""
}
function median(key,    n, i, j, t, v) {
    n = count[key]; if (n == 0) return 0
    for (i = 1; i <= n; ++i) v[i] = values[key, i]
    for (i = 2; i <= n; ++i)
        for (j = i; j > 1 && v[j - 1] > v[j]; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
{
    m = field("measure"); s = $3
    values[s " " m " rps", ++count[s " " m " rps"]] = field("rps")
    values[s " " m " p99", ++count[s " " m " p99"]] = field("p99_us")
    if (field("answered") > 0)
        values[s " " m " cpu", ++count[s " " m " cpu"]] = field("server_ticks") * tick_us / field("answered")
}
function ratio(label, m, what, target, better_low,    a, r, v) {
    a = median("atom_server " m " " what); r = median("redis " m " " what)
    v = r > 0 && a > 0 ? (better_low ? r / a : a / r) : 0
    printf "%-48s atom_server %9.1f  redis %9.1f  ratio %5.2f  (aim %s)\n", label, a, r, v, target
}
END {
    n = split(systems, sys, " ")
    printf "medians (rps, or p99 in us):\n"
    split("lookup_d1 lookup_d4 lookup_d16 lookup_d64 associate_always associate_everysec", ms, " ")
    for (k = 1; k <= 6; ++k) {
        printf "  %-20s", ms[k]
        for (i = 1; i <= n; ++i) printf "  %s %9.0f", sys[i], median(sys[i] " " ms[k] " rps")
        printf "\n"
    }
    printf "  %-20s", "fairness p99_us"
    for (i = 1; i <= n; ++i) printf "  %s %9.1f", sys[i], median(sys[i] " fairness p99")
    printf "\n\nratios atom_server / redis (higher is better):\n"
    ratio("pipelined lookups, 32 conns x 16", "lookup_d16", "rps", ">= 1.5", 0)
    ratio("lookups, 32 conns x 1", "lookup_d1", "rps", "no worse than before", 0)
    ratio("new pairs -journal -fsync / appendfsync always", "associate_always", "rps", ">= 1.0", 0)
    ratio("new pairs -journal / appendfsync everysec", "associate_everysec", "rps", "", 0)
    ratio("fairness: p99 of one client (redis/atom)", "fairness", "p99", ">= 1.0", 1)
    printf "\nserver CPU time per request in us (less disturbed by a busy machine), ratio redis/atom:\n"
    for (k = 1; k <= 6; ++k) {
        a = median("atom_server " ms[k] " cpu"); r = median("redis " ms[k] " cpu")
        printf "  %-20s", ms[k]
        for (i = 1; i <= n; ++i) printf "  %s %7.2f", sys[i], median(sys[i] " " ms[k] " cpu")
        printf "  ratio %5.2f\n", (a > 0 ? r / a : 0)
    }
    if (median("before lookup_d1 rps") > 0) {
        printf "\nagainst before (atom_server / before):\n"
        for (k = 1; k <= 6; ++k)
            printf "  %-20s %5.2f\n", ms[k], median("atom_server " ms[k] " rps") / median("before " ms[k] " rps")
        printf "  %-20s %5.2f (before/now p99)\n", "fairness", median("before fairness p99") / median("atom_server fairness p99")
    }
    printf "# depth atom_server redis\n" > data
    split("1 4 16 64", ds, " ")
    for (k = 1; k <= 4; ++k)
        printf "%s %.0f %.0f\n", ds[k], median("atom_server lookup_d" ds[k] " rps"),
            median("redis lookup_d" ds[k] " rps") > data
}
