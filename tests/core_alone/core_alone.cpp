// Built to link the whole core without the platform; running it only shows that it loads.
int main() { return 0; }
