// url-probe: parses one URL per line of standard input and prints one JSON object per line with
// the components as a browser's URL API shows them, or {"failure":true}. With --json, each input
// line is a JSON string literal instead (so a URL may hold newlines); blank lines and lines
// starting with "#" are skipped. tests/base/url/url_node.mjs prints the same for Node's URL.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/url.hpp"

int main(int argc, char** argv) {
    const bool json_lines = argc > 1 && std::string(argv[1]) == "--json";
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string input = line;
        if (json_lines) {
            if (line.empty() || line[0] == '#') continue;
            input = nlohmann::json::parse(line).get<std::string>();
        }
        const auto url = tovrel::url::parse(input);
        nlohmann::ordered_json out;
        if (!url) {
            out["failure"] = true;
        } else {
            out["href"] = url->href();
            out["protocol"] = url->protocol();
            out["username"] = url->username();
            out["password"] = url->password();
            out["host"] = url->host();
            out["hostname"] = url->hostname();
            out["port"] = url->port();
            out["pathname"] = url->pathname();
            out["search"] = url->search();
            out["hash"] = url->hash();
            out["origin"] = url->origin().serialize();
        }
        std::cout << out.dump() << '\n';
    }
    return 0;
}
