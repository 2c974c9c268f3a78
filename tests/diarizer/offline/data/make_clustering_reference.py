#!/usr/bin/python3
"""Development tool: writes clustering_reference.inc, the reference tables of the clustering
tests. Needs Debian's python3-numpy, python3-scipy and python3-sklearn; the tests never run it.

  /usr/bin/python3 make_clustering_reference.py > clustering_reference.inc
"""
import numpy as np
from scipy.cluster.hierarchy import linkage
from sklearn.cluster import KMeans

MASK = (1 << 64) - 1


def cxx_list(values):
    return "{" + ", ".join(repr(float(v)) for v in values) + "}"


def unit_rows(x):
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def naive_centroid_linkage(x):
    """Centroid linkage by brute force, to check that SciPy means what we compare with."""
    clusters = {i: (x[i].copy(), 1) for i in range(len(x))}
    rows = []
    next_id = len(x)
    while len(clusters) > 1:
        ids = sorted(clusters)
        best = None
        for i, a in enumerate(ids):
            for b in ids[:i]:
                d = np.linalg.norm(clusters[a][0] - clusters[b][0])
                if best is None or d < best[0]:
                    best = (d, b, a)
        d, b, a = best
        (ca, sa), (cb, sb) = clusters.pop(a), clusters.pop(b)
        clusters[next_id] = ((ca * sa + cb * sb) / (sa + sb), sa + sb)
        rows.append((min(a, b), max(a, b), d, sa + sb))
        next_id += 1
    return np.array(rows)


def linkage_case(name, x):
    z = linkage(x, method="centroid", metric="euclidean")
    heights = z[:, 2]
    # Without ties and inversions the merge order is the distance order whatever the library
    # does with its rows.
    assert np.all(np.diff(heights) > 1e-9), name
    naive = naive_centroid_linkage(x)
    assert np.allclose(naive, z), name
    n, dim = x.shape
    return f'  {{"{name}", {n}, {dim}, {cxx_list(x.ravel())}, {cxx_list(z.ravel())}}},'


def monotone_linkage_data(make, seed):
    rng = np.random.default_rng(seed)
    while True:
        x = make(rng)
        z = linkage(x, method="centroid", metric="euclidean")
        if np.all(np.diff(z[:, 2]) > 1e-9):
            return x


def random_unit(rng):
    return unit_rows(rng.normal(size=(24, 6)))


def clustered_unit(rng):
    centres = unit_rows(rng.normal(size=(4, 16)))
    points = np.repeat(centres, 8, axis=0) + 0.08 * rng.normal(size=(32, 16))
    return unit_rows(points[rng.permutation(32)])


# --- VBx, from the published equations (Landini et al., simplified form without HMM) ---------

def vbx(x, phi, gamma0, fa, fb, max_iters, eps, smoothing=7.0):
    t, d = x.shape
    s = gamma0.shape[1]
    gamma = gamma0.copy()
    if smoothing >= 0:
        g = smoothing * gamma
        g = np.exp(g - g.max(axis=1, keepdims=True))
        gamma = g / g.sum(axis=1, keepdims=True)
    gamma = gamma / gamma.sum(axis=1, keepdims=True)
    pi = np.full(s, 1.0 / s)
    phi = np.maximum(phi, 1e-12)
    rho = x * np.sqrt(phi)
    g_const = -0.5 * (np.sum(x ** 2, axis=1) + d * np.log(2 * np.pi))
    elbos = []
    for it in range(max_iters):
        inv_l = 1.0 / (1 + fa / fb * gamma.sum(axis=0)[:, None] * phi)
        alpha = fa / fb * inv_l * (gamma.T @ rho)
        log_p = fa * (rho @ alpha.T - 0.5 * (inv_l + alpha ** 2) @ phi + g_const[:, None])
        lpi = np.log(np.maximum(pi, 1e-8))
        r = log_p + lpi
        m = r.max(axis=1, keepdims=True)
        e = np.exp(r - m)
        total = e.sum(axis=1, keepdims=True)
        gamma = e / total
        log_evidence = (m + np.log(total)).ravel()
        pi = gamma.sum(axis=0)
        pi = pi / pi.sum()
        elbo = log_evidence.sum() + fb * 0.5 * np.sum(np.log(inv_l) - inv_l - alpha ** 2 + 1)
        elbos.append(elbo)
        if it > 0 and abs(elbo - elbos[-2]) < eps:
            break
    return gamma, pi, elbos


def vbx_case(name, seed, t, d, speakers, fa, fb, max_iters, eps, flip):
    rng = np.random.default_rng(seed)
    means = rng.normal(scale=3.0, size=(speakers, d))
    truth = rng.integers(0, speakers, size=t)
    x = means[truth] + rng.normal(size=(t, d))
    phi = rng.uniform(0.5, 4.0, size=d)
    labels = truth.copy()
    wrong = rng.choice(t, size=flip, replace=False)
    labels[wrong] = (labels[wrong] + 1) % speakers
    gamma0 = np.zeros((t, speakers))
    gamma0[np.arange(t), labels] = 1
    gamma, pi, elbos = vbx(x, phi, gamma0, fa, fb, max_iters, eps)
    return (f'  {{"{name}", {t}, {d}, {speakers}, {fa!r}, {fb!r}, {max_iters}, {eps!r}, {cxx_list(x.ravel())}, '
            f'{cxx_list(phi)}, {{{", ".join(str(int(v)) for v in labels)}}}, {cxx_list(gamma.ravel())}, '
            f'{cxx_list(pi)}, {cxx_list(elbos)}}},')


# --- K-means started from the centroids our seeded shuffle picks -----------------------------

class SeededRNG:
    def __init__(self, state):
        self.state = state & MASK

    def next(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) & MASK
        return self.state

    def uniform(self, bound):
        product = self.next() * bound
        low = product & MASK
        if low < bound:
            t = ((1 << 64) - bound) % bound
            while low < t:
                product = self.next() * bound
                low = product & MASK
        return product >> 64


def our_shuffle(count, rng):
    order = list(range(count))
    for i in range(count - 1):
        r = rng.uniform(count - i)
        if r:
            order[i], order[i + r] = order[i + r], order[i]
    return order


def kmeans_case(name, seed, count, d, k):
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(k, d))
    x = centres[rng.integers(0, k, size=count)] + 0.6 * rng.normal(size=(count, d))
    unit = unit_rows(x)
    order = our_shuffle(count, SeededRNG(seed))
    init = unit[order[:k]]
    km = KMeans(n_clusters=k, init=init, n_init=1, max_iter=100, tol=0.0, algorithm="lloyd").fit(unit)
    assert len(set(km.labels_)) == k, name
    return (f'  {{"{name}", {seed}u, {count}, {d}, {k}, {cxx_list(x.ravel())}, '
            f'{{{", ".join(str(int(v)) for v in km.labels_)}}}, {cxx_list(km.cluster_centers_.ravel())}}},')


def main():
    print("// Generated by make_clustering_reference.py (SciPy centroid linkage, NumPy VBx,")
    print("// scikit-learn Lloyd K-means). Do not edit by hand.")
    print("inline const std::vector<LinkageReference> kLinkageReferences = {")
    print(linkage_case("random unit vectors", monotone_linkage_data(random_unit, 11)))
    print(linkage_case("clustered unit vectors", monotone_linkage_data(clustered_unit, 12)))
    print("};")
    print("inline const std::vector<VBxReference> kVBxReferences = {")
    print(vbx_case("three speakers, default factors", 21, 40, 8, 3, 0.07, 0.8, 20, 1e-4, 6))
    print(vbx_case("two speakers, sharp factors", 22, 30, 6, 2, 0.3, 17.0, 20, 1e-6, 4))
    print(vbx_case("one iteration", 23, 12, 4, 2, 0.07, 0.8, 1, 1e-4, 2))
    print("};")
    print("inline const std::vector<KMeansReference> kKMeansReferences = {")
    print(kmeans_case("three groups", 5, 30, 8, 3))
    print(kmeans_case("four groups", 6, 40, 5, 4))
    print("};")


if __name__ == "__main__":
    main()
