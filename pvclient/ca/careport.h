// careport.h: Channel Access statuses reported as libca's own report routine
// (ca_signal_with_file_and_lineno) writes them, but never ending the process,
// whatever the severity.  Plain libca only: shared by the class library and by
// the programs that use libca directly (chanpoll, setwait, setwaitmt).
#ifndef ZUVODAV_CAREPORT_H
#define ZUVODAV_CAREPORT_H

#include <cstdio>
#include <string>

#include <cadef.h>
#include <epicsTime.h>
#include <errlog.h>

namespace zuvodav {

//! libca's text of a Channel Access status (ECA_...), the statuses that
//! requestStatus() and writeStatus() give.
inline const char* statusText(int status) { return ca_message(status); }

//! Reports a status that lacks the success bit: its severity and text, the
//! context, the source line and the time, on standard error as one block,
//! after whatever errlog still holds.  The context is printed as data, never
//! used as a format.  errlog itself would cut a long block, or, with its small
//! ring buffer full, drop the lines of one written in pieces.
inline void report(int status, const char* context, const char* file, int line) {
    if (status & CA_M_SUCCESS)
        return;
    static const char* const severity[] = {"Warning", "Success", "Error", "Info",
                                           "Fatal",   "Fatal",   "Fatal", "Fatal"};
    char date[64];
    epicsTime::getCurrent().strftime(date, sizeof date, "%a %b %d %Y %H:%M:%S.%f");
    std::string block = std::string("CA.Client.Exception...............................................\n"
                                    "    ") +
                        severity[CA_EXTRACT_SEVERITY(status)] + ": \"" + ca_message(status) +
                        "\"\n    Context: \"" + (context ? context : "") +
                        "\"\n    Source File: " + (file ? file : "") + " line " + std::to_string(line) +
                        "\n    Current Time: " + date +
                        "\n..................................................................\n";
    errlogFlush();
    // one write: a block of its own between other threads' output
    std::fwrite(block.data(), 1, block.size(), stderr);
    std::fflush(stderr);
}

//! An exception handler for ca_add_exception_event: an error that a server sent
//! back (or that libca found) is reported as libca's default handler words it,
//! and the program goes on; libca's default handler ends it on any error severity.
inline void reportException(exception_handler_args args) {
    // Whole, however long the channel's name and the server's text are.
    std::string text = args.ctx ? args.ctx : "";
    if (args.chid)
        text = "op=" + std::to_string(args.op) + ", channel=" + ca_name(args.chid) +
               ", type=" + dbr_type_to_text(static_cast<int>(args.type)) +
               ", count=" + std::to_string(args.count) + ", ctx=\"" + text + "\"";
    report(static_cast<int>(args.stat), text.c_str(), args.pFile ? args.pFile : "(libca)",
           args.pFile ? static_cast<int>(args.lineNo) : 0);
}

} // namespace zuvodav

#endif // ZUVODAV_CAREPORT_H
