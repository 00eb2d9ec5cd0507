// The Rips engine alone on one reference input with an explicit threshold,
// for bench_ripser.py. Prints the seconds spent in the engine, then the
// number of bars of each dimension; dimension 0 counts one infinite bar per
// connected component at the threshold, as other programs report them.
// With a worker count the engine runs on a pool of that many workers.
//
//   ripser_engine_driver <file> <maxdim> <threshold> [workers]

#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "mlark/executor/executor.hpp"
#include "mlark/persistence/ripser/ripser.hpp"

using namespace mw::ph;

namespace {
struct Cloud {
    std::vector<std::vector<double>> p;
    double distance(index_t i, index_t j) const {
        double s = 0;
        for (size_t c = 0; c < p[static_cast<size_t>(i)].size(); ++c) {
            const double d = p[static_cast<size_t>(i)][c] - p[static_cast<size_t>(j)][c];
            s += d * d;
        }
        return std::sqrt(s);
    }
};
}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: ripser_engine_driver <file> <maxdim> <threshold> [workers]\n";
        return 2;
    }
    const std::string file = argv[1];
    const index_t maxdim = std::stoll(argv[2]);
    const double threshold = std::stod(argv[3]);
    const size_t workers = argc == 5 ? std::stoul(argv[4]) : 1;
    std::ifstream in(file);
    std::string line;
    PackedLowerDistanceMatrix dist;
    if (file.find("lower_distance_matrix") != std::string::npos) {
        std::vector<double> d;
        std::string all, cell;
        while (std::getline(in, line)) all += line + ",";
        std::stringstream ss(all);
        while (std::getline(ss, cell, ','))
            if (cell.find_first_not_of(" \t\r") != std::string::npos) d.push_back(std::stod(cell));
        index_t n = 1;
        while (n * (n - 1) / 2 < static_cast<index_t>(d.size())) ++n;
        dist = PackedLowerDistanceMatrix(std::move(d), n);
    } else {
        Cloud cloud;
        while (std::getline(in, line)) {
            std::stringstream ss(line);
            std::vector<double> row;
            double x;
            while (ss >> x) row.push_back(x);
            if (!row.empty()) cloud.p.push_back(row);
        }
        dist = PackedLowerDistanceMatrix(cloud, static_cast<index_t>(cloud.p.size()));
    }
    index_t components = dist.size();
    {
        UnionFind sets(dist.size());
        for (index_t i = 1; i < dist.size(); ++i)
            for (index_t j = 0; j < i; ++j)
                if (dist(i, j) <= threshold && sets.find(i) != sets.find(j)) {
                    sets.link(i, j);
                    --components;
                }
    }
    const auto t0 = std::chrono::steady_clock::now();
    Ripser engine(std::move(dist), maxdim, threshold, 1.0f, 2);
    if (workers > 1) {
        mw::Executor pool(workers, 0);
        pool.submit([&] { engine.compute(workers, nullptr); }).get();
    } else {
        engine.compute();
    }
    const auto t1 = std::chrono::steady_clock::now();
    std::cout << std::chrono::duration<double>(t1 - t0).count();
    for (index_t d = 0; d <= maxdim; ++d) std::cout << " " << engine.barcode(d).size() + (d == 0 ? components : 0);
    std::cout << "\n";
}
