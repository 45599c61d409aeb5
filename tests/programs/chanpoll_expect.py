"""The lines that chanpoll prints for its two channels, built from the printed
form of each channel (constant values: nothing moves the gap in these runs)."""

READ, DONE = "DEMO1-ID-GAP:READ", "DEMO1-ID-GAP:DONE"

# READ at 50 mm, without and with its static data (limits 10 to 200 mm)
READ_PLAIN = f"{READ} (DOUBLE) = 50.000000   NO_ALARM:NO_ALARM"
READ_INFO = (f"{READ} (DOUBLE) = 50.000 mm  NO_ALARM:NO_ALARM  "
             "range:[10.000 ... 200.000]  setrange:[10.000 ... 200.000]")


def run_lines(read_plain, done_plain, read_info, done_info, first_requests, later_requests,
              info_requests, final_requests):
    lines = [f"searching for channel {READ}", f"searching for channel {DONE}",
             "sending search request", "doing other stuff ...", "finishing search request ...",
             "searching done", "", "Entering loop without static infos"]
    for i in (1, 2, 3):
        lines += ["", f"Turn {i}/3"] + (first_requests if i == 1 else later_requests)
        lines += [read_plain, done_plain]
    lines += ["", "Finished loop"] + info_requests + ["", "Entering loop with static infos"]
    for i in (1, 2, 3):
        lines += ["", f"Turn {i}/3"] + later_requests + [read_info, done_info]
    lines += ["", "Finished loop"] + final_requests + [read_info, done_info]
    lines += ["doing channel access forever ..."]
    return lines


def requests(verb, kind, names):
    return [f"{verb} {n}: requesting {kind} data" for n in names]


def allocations(verb, kind, names):
    out = []
    for n in names:
        out += [f"{verb} {n}: allocating memory for {kind} data", f"{verb} {n}: requesting {kind} data"]
    return out
