// careport.h: Channel Access statuses reported as libca's own report routine
// (ca_signal_with_file_and_lineno) writes them, but never ending the process,
// whatever the severity.  Plain libca only: shared by the class library and by
// the programs that use libca directly (chanpoll, setwait, setwaitmt).
#ifndef ZUVODAV_CAREPORT_H
#define ZUVODAV_CAREPORT_H

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include <cadef.h>
#include <epicsTime.h>
#include <errlog.h>

namespace zuvodav {

//! Reports a status that lacks the success bit: its severity and text, the
//! context, the source line and the time, through errlog (standard error).
//! The context is printed as data, never used as a format.
inline void report(int status, const char* context, const char* file, int line) {
    if (status & CA_M_SUCCESS)
        return;
    static const char* const severity[] = {"Warning", "Success", "Error", "Info",
                                           "Fatal",   "Fatal",   "Fatal", "Fatal"};
    char date[64];
    epicsTime::getCurrent().strftime(date, sizeof date, "%a %b %d %Y %H:%M:%S.%f");
    // errlog cuts a message at its buffer's size: the block goes out a line
    // at a time, and the context, which may be long, in pieces.
    errlogPrintf("CA.Client.Exception...............................................\n");
    errlogPrintf("    %s: \"%s\"\n", severity[CA_EXTRACT_SEVERITY(status)], ca_message(status));
    errlogPrintf("    Context: \"");
    const char* text = context ? context : "";
    const std::size_t piece = 200;
    for (std::size_t left = std::strlen(text); left > 0;) {
        int n = static_cast<int>(left < piece ? left : piece);
        errlogPrintf("%.*s", n, text);
        text += n;
        left -= static_cast<std::size_t>(n);
    }
    errlogPrintf("\"\n");
    errlogPrintf("    Source File: %.200s line %d\n", file ? file : "", line);
    errlogPrintf("    Current Time: %s\n", date);
    errlogPrintf("..................................................................\n");
}

//! An exception handler for ca_add_exception_event: an error that a server sent
//! back (or that libca found) is reported as libca's default handler words it,
//! and the program goes on; libca's default handler ends it on any error severity.
inline void reportException(exception_handler_args args) {
    // Whole, however long the channel's name and the server's text are.
    std::string text = args.ctx ? args.ctx : "";
    if (args.chid) {
        char count[32];
        std::snprintf(count, sizeof count, "%ld", args.count);
        char op[32];
        std::snprintf(op, sizeof op, "%ld", args.op);
        const char* type = dbr_type_to_text(static_cast<int>(args.type));
        text = std::string("op=") + op + ", channel=" + ca_name(args.chid) + ", type=" + (type ? type : "") +
               ", count=" + count + ", ctx=\"" + text + "\"";
    }
    report(static_cast<int>(args.stat), text.c_str(), args.pFile ? args.pFile : "(libca)",
           args.pFile ? static_cast<int>(args.lineNo) : 0);
}

} // namespace zuvodav

#endif // ZUVODAV_CAREPORT_H
