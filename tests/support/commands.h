// The line-by-line driver of the test probes (pvprobe, pvmany): each line of
// standard input is a command and its arguments; "quit" or the end of input
// ends the loop.  A command that throws prints "error TEXT"; every command
// ends with "ok", so that a test knows its output is complete.
#ifndef ZUVODAV_COMMANDS_H
#define ZUVODAV_COMMANDS_H

#include <exception>
#include <iostream>
#include <sstream>
#include <string>

template <class Step> // void(const std::string& command, std::istringstream& args)
void runCommands(Step step) {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream args(line);
        std::string command;
        args >> command;
        if (command == "quit")
            break;
        try {
            step(command, args);
        } catch (const std::exception& e) {
            std::cout << "error " << e.what() << std::endl;
        }
        std::cout << "ok" << std::endl;
    }
}

#endif
