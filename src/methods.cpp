// Methods: each method one record (its tableau, its continuous extension,
// its step-size controller), the pair of orders 2 and 3 (rk23), one step
// function for every tableau, the continuous extensions that the store of
// steps keeps per step, and the list of methods that R reads.
//
// Adding a method is one record here, listed in `methods`, plus its tests.
#include "run.h"
#include "entries.h"
#include "radau.h"
#include "rosenbrock.h"
#include "bdf.h"

#include <cstring>

// ---------------------------------------------------------------------------
// The pair of orders 2 and 3 (nodes 1/4, 27/40, 1)
// ---------------------------------------------------------------------------
//
// Its propagated solution is the second-order one (stage 3's state); the
// third-order solution only feeds the error estimate. rk23 keeps its own
// arithmetic, term for term, so that runs of the five classic settings
// reproduce their figures exactly.

namespace {

constexpr double c1 = 0.25;                  // 1/4
constexpr double c2 = 0.675;                 // 27/40
constexpr double a20 = -0.23625;             // -189/800
constexpr double a21 = 0.91125;              // 729/800
constexpr double b0 = 0.24017957351290684;   // 214/891
constexpr double b1 = 0.030303030303030304;  // 1/33
constexpr double b2 = 0.7295173961840629;    // 650/891
// Weights of the third-order solution the error is estimated against.
constexpr double w0 = 0.25308641975308643;   // 41/162
constexpr double w2 = 0.7597340930674265;    // 800/1053
constexpr double w3 = -0.01282051282051282;  // -1/78

}  // namespace

extern "C" void rk23(double *y, double *y_new, double *g, double *g_new,
                     double *err, void *coeffs, int var_count, double t,
                     double h) {
    const int n = var_count > 0 ? var_count : 0;
    double *k1 = scratch_fit(running_run(), SCRATCH_STAGES, 3 * (size_t)n, 23);
    double *k2 = k1 + n, *k3 = k2 + n;

    for (int i = 0; i < n; i++) y_new[i] = y[i] + g[i] * c1 * h;
    grad(k1, y_new, coeffs, t + c1 * h);

    for (int i = 0; i < n; i++)
        y_new[i] = y[i] + h * (a20 * g[i] + a21 * k1[i]);
    grad(k2, y_new, coeffs, t + c2 * h);

    for (int i = 0; i < n; i++)
        y_new[i] = y[i] + h * (b0 * g[i] + b1 * k1[i] + b2 * k2[i]);
    grad(k3, y_new, coeffs, t + h);

    // g and g_new may be one array: each g[i] is read before g_new[i] is
    // written.
    for (int i = 0; i < n; i++) {
        double compare = y[i] + h * (w0 * g[i] + w2 * k2[i] + w3 * k3[i]);
        err[i] = compare - y_new[i];
        g_new[i] = k3[i];
    }
}

// ---------------------------------------------------------------------------
// Tableaux
// ---------------------------------------------------------------------------

namespace {

// The step-size controllers (the fields a rule does not read stay 0). The
// 2(3) pair keeps its own rule: growth by 0.95 ratio^(-1/5) (by 5 at a
// ratio of 0.000189 or less), shrinking by 0.95 ratio^(-1/4) but to no
// less than a tenth.
constexpr step_controller pair_controller = [] {
    step_controller c{};
    c.rule = CONTROL_PAIR;
    c.safety = 0.95;
    c.ratio_floor = 0.000189;
    c.grow_exponent = -0.2;
    c.grow_most = 5;
    c.grow_most_after_rejection = 5;
    c.shrink_exponent = -0.25;
    c.shrink_floor = 0.1;
    return c;
}();

// A proportional-integral controller for an error estimate of order q
// (Hairer and Wanner's for their Dormand-Prince codes): beta = 0.4 /
// (q + 1), alpha = 1 / (q + 1) - 0.75 beta; the factor kept within
// [0.2, 5] (no growth right after a rejection), a rejected step shortened
// by 0.9 ratio^(-1/(q + 1)) within [0.2, 0.9].
constexpr step_controller pi_controller(int q) {
    step_controller c{};
    c.rule = CONTROL_PI;
    c.safety = 0.9;
    c.ratio_floor = 1e-4;
    c.alpha = 1.0 / (q + 1) - 0.75 * (0.4 / (q + 1));
    c.beta = 0.4 / (q + 1);
    c.grow_least = 0.2;
    c.grow_most = 5;
    c.grow_most_after_rejection = 1;
    c.shrink_exponent = -1.0 / (q + 1);
    c.shrink_floor = 0.2;
    c.shrink_most = 0.9;
    return c;
}

// RADAU5's predictive controller: its rules and constants are the
// method's own (radau.cpp), and the record holds the rule alone.
constexpr step_controller predictive_controller = [] {
    step_controller c{};
    c.rule = CONTROL_PREDICTIVE;
    return c;
}();

// The 2(3) pair as a record, for what the driver needs to know of it: its
// stage count, orders, the cubic Hermite extension (four vectors) and its
// controller. Its steps are taken by rk23 itself.
constexpr double rk23_c[] = {0.0, 0.25, 0.675, 1.0};

constexpr method_record rk23_method = [] {
    method_record m{};
    m.name = "rk23";
    m.kind = KIND_PAIR23;
    m.stages = 4;
    m.order = 2;
    m.error_order = 3;
    m.dense_count = 4;
    m.c = rk23_c;
    m.control = pair_controller;
    return m;
}();

// The pair of orders 3 and 2 of Bogacki and Shampine (Appl. Math. Lett. 2,
// 1989), FSAL, the pair of MATLAB's ode23 and dde23, which runs started by
// dde() take for "rk23". It carries its third-order solution (local
// extrapolation): the error estimate, of the second-order solution, bounds
// the error of the solution carried with room to spare, so that the error
// at the output times follows tol as the other methods' does. The cubic
// Hermite interpolant through the ends of a step is of order 3 too, and is
// its continuous extension.
constexpr double bs23_c[] = {0.0, 1.0 / 2, 3.0 / 4, 1.0};

constexpr double bs23_a[4 * 4] = {
    0,         0,         0,         0,
    1.0 / 2,   0,         0,         0,
    0,         3.0 / 4,   0,         0,
    2.0 / 9,   1.0 / 3,   4.0 / 9,   0,
};

// b - b_hat, b_hat = (7/24, 1/4, 1/3, 1/8) the second-order weights.
constexpr double bs23_e[4] = {2.0 / 9 - 7.0 / 24, 1.0 / 3 - 1.0 / 4,
                              4.0 / 9 - 1.0 / 3, -1.0 / 8};

// On y' = lambda y the estimate is -y z^3 (1 + z) / 48 (z = h lambda):
// it vanishes at z = -1, where a decay's step of length 1 / |lambda|
// (one carried over from a stretch where the state did not move, or
// given as dt) passes the test with an error of 10%. The guard, a
// combination of the first three stages of order 3 as well, is -y z^3 / 48
// there; a quarter of it counts, so that it decides only near that zero,
// on steps far longer than the tolerance allows.
constexpr double bs23_guard[4] = {-1.0 / 36, 1.0 / 12, -1.0 / 18, 0};

constexpr method_record bs23_method = [] {
    method_record m{};
    m.name = "rk23";
    m.kind = KIND_TABLEAU;
    m.stages = 4;
    m.order = 3;
    m.error_order = 2;
    m.dense_count = 4;
    m.c = bs23_c;
    m.a = bs23_a;
    m.e = bs23_e;
    m.guard = bs23_guard;
    m.guard_weight = 0.25;
    m.control = pi_controller(2);
    return m;
}();

// Dormand and Prince's pair of orders 5 and 4 (J. Comput. Appl. Math. 6,
// 1980), FSAL, with Shampine's continuous extension of order 4 as Hairer,
// Norsett and Wanner give it (Solving ODEs I, II.6).
constexpr double dp5_c[] = {0.0, 1.0 / 5, 3.0 / 10, 4.0 / 5, 8.0 / 9, 1.0, 1.0};

constexpr double dp5_a[7 * 7] = {
    0, 0, 0, 0, 0, 0, 0,
    1.0 / 5, 0, 0, 0, 0, 0, 0,
    3.0 / 40, 9.0 / 40, 0, 0, 0, 0, 0,
    44.0 / 45, -56.0 / 15, 32.0 / 9, 0, 0, 0, 0,
    19372.0 / 6561, -25360.0 / 2187, 64448.0 / 6561, -212.0 / 729, 0, 0, 0,
    9017.0 / 3168, -355.0 / 33, 46732.0 / 5247, 49.0 / 176, -5103.0 / 18656,
    0, 0,
    35.0 / 384, 0, 500.0 / 1113, 125.0 / 192, -2187.0 / 6784, 11.0 / 84, 0};

// b - b_hat, the fifth-order solution minus the fourth-order one.
constexpr double dp5_e[7] = {71.0 / 57600,      0,           -71.0 / 16695,
                             71.0 / 1920,       -17253.0 / 339200,
                             22.0 / 525,        -1.0 / 40};

// r5 = h * sum_s d_s k_s.
constexpr double dp5_dense[7] = {
    -12715105075.0 / 11282082432.0, 0, 87487479700.0 / 32700410799.0,
    -10690763975.0 / 1880347072.0,  701980252875.0 / 199316789632.0,
    -1453857185.0 / 822651844.0,    69997945.0 / 29380423.0};

// The stiffness test's bound: dp5's stability region reaches about 3.3
// along the negative axis, and Hairer's DOPRI5 counts a step with h lambda
// above 3.25 as limited by stability. The controller here (beta = 0.08)
// settles a stiff run's steps smoothly at h lambda of about 3.17, just
// inside that bound, so the test here counts from 3.
constexpr double dp5_stiffness_bound = 3.0;

constexpr method_record dp5_method = [] {
    method_record m{};
    m.name = "dp5";
    m.kind = KIND_TABLEAU;
    m.stages = 7;
    m.order = 5;
    m.error_order = 4;
    m.dense_count = 5;
    m.c = dp5_c;
    m.a = dp5_a;
    m.e = dp5_e;
    m.dense = dp5_dense;
    m.stiffness_bound = dp5_stiffness_bound;
    m.control = pi_controller(4);
    return m;
}();

// Dormand and Prince's pair of order 8 with embedded estimates of orders 5
// and 3, and a continuous extension of order 7 that takes three more stages
// per accepted step, as Hairer, Norsett and Wanner give it (Solving ODEs I,
// II.10, their code DOP853). Stages 0..11 are k1..k12, stage 12 is k13 at
// the new state (the next step's stage 0), 13..15 the dense-output stages
// k14..k16. Row s of the weights holds a[s][0..15].
constexpr double dp853_c[16] = {0, 0.526001519587677318785587544488e-01, 0.789002279381515978178381316732e-01, 0.118350341907227396726757197510, 0.281649658092772603273242802490, 0.333333333333333333333333333333, 0.25, 0.307692307692307692307692307692, 0.651282051282051282051282051282, 0.6, 0.857142857142857142857142857142, 1, 1, 0.1, 0.2, 0.777777777777777777777777777778};
constexpr double dp853_a[16 * 16] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    5.26001519587677318785587544488e-02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    1.97250569845378994544595329183e-02, 5.91751709536136983633785987549e-02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    2.95875854768068491816892993775e-02, 0, 8.87627564304205475450678981324e-02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    2.41365134159266685502369798665e-01, 0, -8.84549479328286085344864962717e-01, 9.24834003261792003115737966543e-01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    3.7037037037037037037037037037e-02, 0, 0, 1.70828608729473871279604482173e-01, 1.25467687566822425016691814123e-01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    3.7109375e-02, 0, 0, 1.70252211019544039314978060272e-01, 6.02165389804559606850219397283e-02, -1.7578125e-02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    3.70920001185047927108779319836e-02, 0, 0, 1.70383925712239993810214054705e-01, 1.07262030446373284651809199168e-01, -1.53194377486244017527936158236e-02, 8.27378916381402288758473766002e-03, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    6.24110958716075717114429577812e-01, 0, 0, -3.36089262944694129406857109825, -8.68219346841726006818189891453e-01, 2.75920996994467083049415600797e+01, 2.01540675504778934086186788979e+01, -4.34898841810699588477366255144e+01, 0, 0, 0, 0, 0, 0, 0, 0,
    4.77662536438264365890433908527e-01, 0, 0, -2.48811461997166764192642586468, -5.90290826836842996371446475743e-01, 2.12300514481811942347288949897e+01, 1.52792336328824235832596922938e+01, -3.32882109689848629194453265587e+01, -2.03312017085086261358222928593e-02, 0, 0, 0, 0, 0, 0, 0,
    -9.3714243008598732571704021658e-01, 0, 0, 5.18637242884406370830023853209, 1.09143734899672957818500254654, -8.14978701074692612513997267357, -1.85200656599969598641566180701e+01, 2.27394870993505042818970056734e+01, 2.49360555267965238987089396762, -3.0467644718982195003823669022, 0, 0, 0, 0, 0, 0,
    2.27331014751653820792359768449, 0, 0, -1.05344954667372501984066689879e+01, -2.00087205822486249909675718444, -1.79589318631187989172765950534e+01, 2.79488845294199600508499808837e+01, -2.85899827713502369474065508674, -8.87285693353062954433549289258, 1.23605671757943030647266201528e+01, 6.43392746015763530355970484046e-01, 0, 0, 0, 0, 0,
    5.42937341165687622380535766363e-02, 0, 0, 0, 0, 4.45031289275240888144113950566, 1.89151789931450038304281599044, -5.8012039600105847814672114227, 3.1116436695781989440891606237e-01, -1.52160949662516078556178806805e-01, 2.01365400804030348374776537501e-01, 4.47106157277725905176885569043e-02, 0, 0, 0, 0,
    5.61675022830479523392909219681e-02, 0, 0, 0, 0, 0, 2.53500210216624811088794765333e-01, -2.46239037470802489917441475441e-01, -1.24191423263816360469010140626e-01, 1.5329179827876569731206322685e-01, 8.20105229563468988491666602057e-03, 7.56789766054569976138603589584e-03, -8.298e-03, 0, 0, 0,
    3.18346481635021405060768473261e-02, 0, 0, 0, 0, 2.83009096723667755288322961402e-02, 5.35419883074385676223797384372e-02, -5.49237485713909884646569340306e-02, 0, 0, -1.08347328697249322858509316994e-04, 3.82571090835658412954920192323e-04, -3.40465008687404560802977114492e-04, 1.41312443674632500278074618366e-01, 0, 0,
    -4.28896301583791923408573538692e-01, 0, 0, 0, 0, -4.69762141536116384314449447206, 7.68342119606259904184240953878, 4.06898981839711007970213554331, 3.56727187455281109270669543021e-01, 0, 0, 0, -1.39902416515901462129418009734e-03, 2.9475147891527723389556272149, -9.15095847217987001081870187138, 0,
};
// The weights of the propagated solution (stage 12's row of the weights),
// from which the third-order estimate is formed.
constexpr double dp853_b[16] = {5.42937341165687622380535766363e-02, 0, 0, 0, 0, 4.45031289275240888144113950566, 1.89151789931450038304281599044, -5.8012039600105847814672114227, 3.1116436695781989440891606237e-01, -1.52160949662516078556178806805e-01, 2.01365400804030348374776537501e-01, 4.47106157277725905176885569043e-02, 0, 0, 0, 0};
constexpr double dp853_e[16] = {0.1312004499419488073250102996e-01, 0, 0, 0, 0, -0.1225156446376204440720569753e+01, -0.4957589496572501915214079952, 0.1664377182454986536961530415e+01, -0.3503288487499736816886487290, 0.3341791187130174790297318841, 0.8192320648511571246570742613e-01, -0.2235530786388629525884427845e-01, 0, 0, 0, 0};
constexpr double dp853_bhh[3] = {0.244094488188976377952755905512, 0.733846688281611857341361741547, 0.220588235294117647058823529412e-01};
constexpr double dp853_dense[4 * 16] = {
    -0.84289382761090128651353491142e+01, 0, 0, 0, 0, 0.56671495351937776962531783590, -0.30689499459498916912797304727e+01, 0.23846676565120698287728149680e+01, 0.21170345824450282767155149946e+01, -0.87139158377797299206789907490, 0.22404374302607882758541771650e+01, 0.63157877876946881815570249290, -0.88990336451333310820698117400e-01, 0.18148505520854727256656404962e+02, -0.91946323924783554000451984436e+01, -0.44360363875948939664310572000e+01,
    0.10427508642579134603413151009e+02, 0, 0, 0, 0, 0.24228349177525818288430175319e+03, 0.16520045171727028198505394887e+03, -0.37454675472269020279518312152e+03, -0.22113666853125306036270938578e+02, 0.77334326684722638389603898808e+01, -0.30674084731089398182061213626e+02, -0.93321305264302278729567221706e+01, 0.15697238121770843886131091075e+02, -0.31139403219565177677282850411e+02, -0.93529243588444783865713862664e+01, 0.35816841486394083752465898540e+02,
    0.19985053242002433820987653617e+02, 0, 0, 0, 0, -0.38703730874935176555105901742e+03, -0.18917813819516756882830838328e+03, 0.52780815920542364900561016686e+03, -0.11573902539959630126141871134e+02, 0.68812326946963000169666922661e+01, -0.10006050966910838403183860980e+01, 0.77771377980534432092869265740, -0.27782057523535084065932004339e+01, -0.60196695231264120758267380846e+02, 0.84320405506677161018159903784e+02, 0.11992291136182789328035130030e+02,
    -0.25693933462703749003312586129e+02, 0, 0, 0, 0, -0.15418974869023643374053993627e+03, -0.23152937917604549567536039109e+03, 0.35763911791061412378285349910e+03, 0.93405324183624310003907691704e+02, -0.37458323136451633156875139351e+02, 0.10409964950896230045147246184e+03, 0.29840293426660503123344363579e+02, -0.43533456590011143754432175058e+02, 0.96324553959188282948394950600e+02, -0.39177261675615439165231486172e+02, -0.14972683625798562581422125276e+03,
};

// The third-order estimate: the propagated increment minus the one with
// weights bhh on k1, k9 and k12.
constexpr double dp853_e3[16] = {
    dp853_b[0] - dp853_bhh[0], 0, 0, 0, 0, dp853_b[5], dp853_b[6], dp853_b[7],
    dp853_b[8] - dp853_bhh[1], dp853_b[9], dp853_b[10],
    dp853_b[11] - dp853_bhh[2], 0, 0, 0, 0};

constexpr method_record dp853_method = [] {
    method_record m{};
    m.name = "dp853";
    m.kind = KIND_TABLEAU;
    m.stages = 13;
    m.order = 8;
    m.error_order = 7;
    m.dense_count = 8;
    m.extra_stages = 3;
    m.c = dp853_c;
    m.a = dp853_a;
    m.e = dp853_e;
    m.e3 = dp853_e3;
    m.dense = dp853_dense;
    m.iterate_lags = 1;
    // Hairer's DOP853 counts a step with h lambda above 6.1 as limited by
    // stability.
    m.stiffness_bound = 6.1;
    m.control = pi_controller(7);
    return m;
}();

// Radau IIA of order 5 (Hairer and Wanner, Solving ODEs II, IV.8, their
// code RADAU5, and RADAR5 for delay equations), stepped by its own module
// (radau.h, implicit.cpp): three stages, the embedded estimate of order 3,
// and the collocation cubic as its continuous extension (four vectors of
// the nested form). Lags inside the step are read off the current Newton
// iterate, so the iteration over them runs inside the Newton iteration and
// the step is never repeated for them.
constexpr method_record radau5_method = [] {
    method_record m{};
    m.name = "radau5";
    m.kind = KIND_RADAU;
    m.stages = 3;
    m.order = 5;
    m.error_order = 3;
    m.dense_count = 4;
    m.c = radau_nodes;
    m.control = predictive_controller;
    return m;
}();

// Rodas5P (Steinebach, BIT Numer. Math. 63, 2023), a Rosenbrock method
// stepped by its own module (rosenbrock.h, implicit.cpp): eight stages, one
// Jacobian and one factorisation a step and no Newton iteration, the
// embedded estimate of order 4 and a continuous extension of order 4 (five
// vectors of the nested form). Its stages are explicit in the model, so
// lags inside the step are handled as the explicit methods' are: read off
// the newest stored step, checked against the step's own extension, and
// the step repeated with them read off it (its extension extrapolates
// well). Its error estimate is an RMS norm in the run's tolerances
// (rosenbrock.cpp), and the step size follows it by the PI controller of
// an estimate of order 4.
constexpr method_record rodas5p_method = [] {
    method_record m{};
    m.name = "rodas5p";
    m.kind = KIND_ROSENBROCK;
    m.stages = rodas5p_stages;
    m.order = 5;
    m.error_order = 4;
    m.dense_count = 5;
    m.c = rodas5p_nodes;
    m.iterate_lags = 1;
    m.control = pi_controller(4);
    return m;
}();

// The BDF of orders 1 to 5 (bdf.h, implicit.cpp), for mildly stiff
// problems whose model is dear: one model evaluation per Newton correction
// (one or two a step), a Jacobian kept for many steps. Its continuous
// extension is the polynomial of the step's order through the new value and
// the grid values before it (six vectors of the nested form at order 5);
// lags inside the step are read off the Newton iterate's polynomial, as
// radau5 does. It starts at order 1 (its error order, for the first
// step's size); breakpoints are carried for sums of up to five lags, the
// highest order. The step size and order follow the method's own rules
// (bdf.cpp) through the predictive controller's hook.
constexpr method_record bdf_method = [] {
    method_record m{};
    m.name = "bdf";
    m.kind = KIND_BDF;
    m.stages = 1;
    m.order = bdf_max_order;
    m.error_order = 1;
    m.dense_count = bdf_dense_count;
    m.c = bdf_nodes;  // the one evaluation time, the step's end
    m.control = predictive_controller;
    return m;
}();

// The methods by code: the code is a method's place in this list.
constexpr const method_record *methods[] = {&rk23_method, &dp5_method,
                                            &dp853_method, &radau5_method,
                                            &rodas5p_method, &bdf_method};
constexpr int methods_listed = (int)(sizeof methods / sizeof methods[0]);
static_assert(methods[auto_explicit_code] == &dp5_method &&
                  methods[auto_implicit_code] == &radau5_method &&
                  methods[auto_rosenbrock_code] == &rodas5p_method,
              "the methods of method = \"auto\"");

}  // namespace

int method_count(void) { return methods_listed; }

const method_record *method_of(int code) {
    return code >= 0 && code < methods_listed ? methods[code] : nullptr;
}

const method_record *method_of_run(int code, bool extended) {
    if (extended && code == classic_method_code) return &bs23_method;
    return method_of(code);
}

// R entry: the names of the methods, in the order of their codes.
extern "C" SEXP morvenal_methods(void) {
    SEXP out = PROTECT(Rf_allocVector(STRSXP, methods_listed));
    for (int i = 0; i < methods_listed; i++)
        SET_STRING_ELT(out, i, Rf_mkChar(methods[i]->name));
    UNPROTECT(1);
    return out;
}

// ---------------------------------------------------------------------------
// One step of a tableau method
// ---------------------------------------------------------------------------

namespace {

// x += w * v over n doubles.
inline void axpy(double *x, double w, const double *v, int n) {
    for (int i = 0; i < n; i++) x[i] += w * v[i];
}

// The state of stage s: y + h sum_{j<s} a[s][j] k[j].
void stage_state_of(const method_record *m, int s, double **k,
                    const double *y, double *out, int n, double h) {
    memcpy(out, y, (size_t)n * sizeof(double));
    const double *row = m->a + (size_t)s * (m->stages + m->extra_stages);
    for (int j = 0; j < s; j++)
        if (row[j] != 0) axpy(out, h * row[j], k[j], n);
}

}  // namespace

void rk_step(const method_record *m, double **k, const double *y,
                        double *y_new, double *g_new, double *err,
                        double *err_aux, double *stage_state, int n, double t,
                        double h) {
    const int S = m->stages;
    // Stages 1 .. S-2 are evaluated at their stage states; the last stage
    // of a FSAL pair sits at the new state itself, so it is built there.
    for (int s = 1; s < S - 1; s++) {
        stage_state_of(m, s, k, y, stage_state, n, h);
        grad(k[s], stage_state, nullptr, t + m->c[s] * h);
    }
    stage_state_of(m, S - 1, k, y, y_new, n, h);
    grad(g_new, y_new, nullptr, t + h);
    k[S - 1] = g_new;

    for (int i = 0; i < n; i++) err[i] = 0;
    for (int j = 0; j < S; j++)
        if (m->e[j] != 0) axpy(err, h * m->e[j], k[j], n);
    const double *second = m->e3 != nullptr ? m->e3 : m->guard;
    if (second != nullptr && err_aux != nullptr) {
        for (int i = 0; i < n; i++) err_aux[i] = 0;
        for (int j = 0; j < S; j++)
            if (second[j] != 0) axpy(err_aux, h * second[j], k[j], n);
    }
}

void dense_coefficients(const method_record *m, double **k,
                                   const double *y0, const double *y1,
                                   const double *g1, double *coef,
                                   double *stage_state, int n, double t,
                                   double h, int width) {
    const int M = m->dense_count;
    const double *g0 = k[0];
    // Stages that only the continuous extension needs, from y0 and the
    // step's stages (k[S-1] is the gradient at the new state).
    for (int e = 0; e < m->extra_stages; e++) {
        int s = m->stages + e;
        stage_state_of(m, s, k, y0, stage_state, n, h);
        grad(k[s], stage_state, nullptr, t + m->c[s] * h);
    }
    for (int i = 0; i < n; i++) {
        double *r = coef + (size_t)i * width;
        double diff = y1[i] - y0[i];
        double r3 = h * g0[i] - diff;
        r[0] = y0[i];
        r[1] = diff;
        r[2] = r3;
        r[3] = diff - h * g1[i] - r3;
    }
    const int S = m->stages + m->extra_stages;
    for (int row = 0; row < M - 4; row++) {
        const double *d = m->dense + (size_t)row * S;
        if (stage_state == nullptr) {
            for (int i = 0; i < n; i++) {
                double sum = 0;
                for (int s = 0; s < S; s++)
                    if (d[s] != 0) sum += d[s] * k[s][i];
                coef[(size_t)i * width + 4 + row] = h * sum;
            }
            continue;
        }
        // The sums stage by stage over all variables (the stage state is
        // free by now): the same additions in the same order per variable,
        // in loops that vectorise.
        double *sum = stage_state;
        for (int i = 0; i < n; i++) sum[i] = 0;
        for (int s = 0; s < S; s++)
            if (d[s] != 0) axpy(sum, d[s], k[s], n);
        for (int i = 0; i < n; i++) coef[(size_t)i * width + 4 + row] = h * sum[i];
    }
    // In a wider layout (a continuation whose store was made for a method
    // with more vectors), the further vectors are zero: the same polynomial.
    if (width > M)
        for (int i = 0; i < n; i++)
            for (int j = M; j < width; j++) coef[(size_t)i * width + j] = 0;
}
