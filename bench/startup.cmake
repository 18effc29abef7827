# startup benchmark
