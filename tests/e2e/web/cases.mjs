// The commands the browser test runs, in order, one entry each. A case:
//   cmd     the command's name
//   p       its "p": a value, or a function of the values saved so far
//   reply   fields the reply must hold ("code" 0 unless given); nested objects
//           and arrays are compared by the fields they name, a function is a
//           test of the value
//   event   the event a second session must see after the command:
//           {type: kind, event: fields of its payload}; the payload's "cmd" and
//           "id" are those of the request unless given
//   save    (reply, vals): keeps values for later cases
// A case with `get` in place of `cmd` is a plain HTTP read: `get` is its path
// (or a function of the values), sent with the first session's key, and
// `reply` holds the fields of {status, body}.
// `vals.root` is the server's data root, `vals.tcpPort` and `vals.webPort` its
// ports. Later cases use what earlier ones made: the base "e2e", its series
// (vals.sid), a task and a schedule.

const base = 'e2e';
const series = (v, more = {}) => ({ baseName: base, seriesId: v.sid, ...more });
const isText = (x) => typeof x === 'string' && x.length > 0;
const nonEmpty = (x) => Array.isArray(x) && x.length > 0;

export const cases = [
  // Dispatch.
  { cmd: 'ping', p: { any: 1 }, reply: { p: null, desc: '' } },
  { cmd: 'Ping', reply: { code: 11001, p: null } },
  { cmd: 'cancel', p: { id: 'nothing' }, reply: { code: 11057 } },

  // Properties and the server.
  { cmd: 'getPropsList', reply: { p: { PropsList: { web_client_api: { enable: true } } } } },
  { cmd: 'getServerInfo', reply: { p: { ServerInfo: { WebApiConnections: (n) => n >= 2 } } } },
  {
    cmd: 'sendEvent',
    p: { type: 1000, event: { from: 'the browser' } },
    event: { type: 1000, event: { cmd: undefined, id: undefined, from: 'the browser' } },
  },
  { cmd: 'sendEvent', p: { type: 3, event: { forged: true } }, reply: { code: 11001 } },
  {
    cmd: 'updateProps',
    p: { PropsInst: { read_cache_size: 5, base_auto_repair: true } },
    reply: { p: { PropsInst: { read_cache_size: 5 } } },
    event: { type: 9, event: { p: { PropsInst: { read_cache_size: 5 } } } },
  },
  { cmd: 'getPropsList', reply: { p: { PropsList: { read_cache_size: 100, base_auto_repair: true } } } },
  // The web port is taken: the TCP listener stays where it is.
  {
    cmd: 'updateProps',
    p: (v) => ({ PropsInst: { port: v.webPort, db_path: '/elsewhere/' } }),
    reply: { code: 11041 },
  },
  {
    cmd: 'getPropsList',
    reply: { p: { PropsList: { port: (n) => n !== 0, db_path: (d) => d !== '/elsewhere/' } } },
  },
  { cmd: 'updateProps', p: { PropsInst: { port: 70000 } }, reply: { code: 11041 } },

  // Bases.
  {
    cmd: 'addBase',
    p: { baseName: base, comment: 'from the browser', db_size: '64mb' },
    reply: { p: { BaseInst: { name: base, comment: 'from the browser' } } },
    event: { type: 0, event: { code: 0, p: { BaseInst: { name: base } } } },
  },
  { cmd: 'addBase', p: { baseName: base }, reply: { code: (c) => c !== 0, p: null } },
  { cmd: 'getBaseList', reply: { p: { BaseList: (l) => l.some((b) => b.name === base) } } },
  { cmd: 'getBase', p: { baseName: base }, reply: { p: { BaseInst: { name: base } } } },
  {
    cmd: 'updateBase',
    p: { baseName: base, BaseInst: { comment: 'changed' } },
    reply: { p: { baseName: base, BaseInst: { comment: 'changed' } } },
    event: { type: 2, event: { p: { BaseInst: { comment: 'changed' } } } },
  },
  { cmd: 'connectBase', p: { baseName: base } },
  { cmd: 'getBaseStat', p: { baseName: base }, reply: { p: { BaseInfo: (x) => x !== null } } },
  {
    cmd: 'baseSetTransitValue',
    p: { baseName: base, key: 'shift', val: 'night' },
    event: { type: 24 },
  },
  {
    cmd: 'baseGetTransitValue',
    p: { baseName: base, key: 'shift' },
    reply: { p: { TransitionValue: { shift: 'night' } } },
  },
  {
    cmd: 'baseRemoveTransitValue',
    p: { baseName: base, key: 'shift' },
    event: { type: 25 },
  },

  // Series and their transit values.
  {
    cmd: 'addSeries',
    p: { baseName: base, SeriesInst: { name: 'flow', type: 10 } },
    reply: { p: { SeriesInst: { name: 'flow', id: isText } } },
    event: { type: 3, event: { p: { SeriesInst: { name: 'flow' } } } },
    save: (r, v) => { v.sid = r.p.SeriesInst.id; },
  },
  { cmd: 'getSeries', p: { baseName: base, seriesName: 'flow' }, reply: { p: { SeriesInst: { name: 'flow' } } } },
  { cmd: 'getSeriesById', p: (v) => series(v), reply: { p: { SeriesInst: { name: 'flow' } } } },
  { cmd: 'getSeriesList', p: { baseName: base }, reply: { p: (p) => JSON.stringify(p).includes('"flow"') } },
  {
    cmd: 'updateSeries',
    p: (v) => series(v, { SeriesInst: { comment: 'litres per second' } }),
    reply: { p: { SeriesInst: { comment: 'litres per second' } } },
    event: { type: 5 },
  },
  { cmd: 'findItems', p: { findString: 'FLO' }, reply: { p: { FindItems: (l) => l.some((h) => h.name === 'flow') } } },
  { cmd: 'seriesSetTransitValue', p: (v) => series(v, { key: 'unit', val: 'l/s' }), event: { type: 26 } },
  { cmd: 'seriesGetTransitValue', p: (v) => series(v, { key: 'unit' }), reply: { p: { Value: 'l/s' } } },
  {
    cmd: 'seriesSetTransitValues',
    p: (v) => series(v, { vals: { low: '0', high: '9' } }),
    event: { type: 26 },
  },
  { cmd: 'seriesGetTransitValues', p: (v) => series(v), reply: { p: { Values: { low: '0', high: '9' } } } },
  { cmd: 'seriesRemoveTransitValue', p: (v) => series(v, { key: 'unit' }), event: { type: 27 } },
  { cmd: 'seriesRemoveTransitValues', p: (v) => series(v), event: { type: 27 } },
  {
    cmd: 'seriesSetTransitValue',
    p: { baseName: base, seriesId: '999999', key: 'k', val: 'v' },
    reply: { code: (c) => c !== 0 },
    event: { type: 26, event: { code: (c) => c !== 0 } },  // published whatever the outcome
  },

  // Data.
  { cmd: 'addRow', p: (v) => series(v, { time: 1000, q: 192, value: 2.5 }) },
  { cmd: 'addRow', p: (v) => series(v, { time: 2000, q: 192, value: 3.5 }) },
  { cmd: 'addRow', p: (v) => series(v, { time: 3000, q: 192, value: 4.5 }) },
  { cmd: 'getLastValue', p: (v) => series(v), reply: { p: { Data: { Time: 3000, Value: 4.5, Q: 192 } } } },
  { cmd: 'getValue', p: (v) => series(v, { time: 2000 }), reply: { p: { Data: { Time: 2000, Value: 3.5 } } } },
  {
    cmd: 'getRange',
    p: (v) => series(v, { timeMin: 0, timeMax: 10000 }),
    reply: { p: { Data: { Recs: (l) => l.length === 3, HasContinuation: false } } },
  },
  {
    cmd: 'getRangeMulti',
    p: (v) => series(v, { timeMin: 0, timeMax: 10000 }),
    reply: { p: { Data: { Recs: (l) => l.length === 3 } } },
  },
  {
    cmd: 'getRange',
    p: (v) => series(v, { timeMin: 0, timeMax: 10000, limit: 2 }),
    reply: { p: { Data: { EndCP: isText } } },
    save: (r, v) => { v.cp = r.p.Data.EndCP; },
  },
  { cmd: 'getBoundary', p: (v) => series(v), reply: { p: (p) => p !== null } },
  { cmd: 'getCP', p: (v) => series(v, { time: 1000 }), reply: { p: { CP: isText } } },
  {
    cmd: 'getFromCP',
    p: (v) => series(v, { cp: v.cp, limit: 10 }),
    reply: { p: { Data: { Recs: nonEmpty } } },
  },
  {
    cmd: 'getRangeFromCP',
    p: (v) => series(v, { cp: v.cp, timeMin: 0, timeMax: 10000, limit: 10 }),
    reply: { p: { Data: { Recs: (l) => Array.isArray(l) } } },
  },
  {
    cmd: 'getMath',
    p: (v) => series(v, { timeMin: 0, timeMax: 10000, algorithm: 1 }),
    reply: { p: { Data: (d) => d !== null && typeof d === 'object' } },
  },
  {
    cmd: 'deleteRow',
    p: (v) => series(v, { timeStart: 1000, timeEnd: 1000 }),
    reply: { p: { Data: { count: 1 } } },
  },
  { cmd: 'getRange', p: (v) => series(v, { timeMin: 'x', timeMax: 1 }), reply: { code: (c) => c !== 0 } },

  // Plain reads (times in nanoseconds).
  {
    get: (v) => `/api/getrange?baseName="${base}"&serId=${v.sid}&timeMin=0&timeMax=${1e13}&dpi=0`,
    reply: { status: 200, body: { Recs: (l) => l.length === 2, HasContinuation: false } },
  },
  { get: (v) => `/api/getboundary?baseName=${base}&serId=${v.sid}`, reply: { body: { Count: 2 } } },
  { get: '/api/getrange?baseName=nope', reply: { body: null } },
  {
    get: '/getConnects',
    reply: {
      body: {
        // Both sessions; a last command shows its name and id alone.
        connects: (l) => l.filter((c) => c.service === 'ws').length === 2 &&
            l.every((c) => c.last_command === '' ||
                    Object.keys(JSON.parse(c.last_command)).join() === 'cmd,id'),
      },
    },
  },

  // Tag groups.
  {
    cmd: 'addTagGroup',
    p: { baseName: base, GroupInst: { name: 'pumps' } },
    reply: { p: { GroupInst: { name: 'pumps', comment: '', baseName: base, id: isText } } },
    event: { type: 19, event: { p: { GroupInst: { name: 'pumps' } } } },
    save: (r, v) => { v.group = r.p.GroupInst.id; },
  },
  { cmd: 'getTagGroups', p: { baseName: base }, reply: { p: { GroupInst: (l) => l.some((g) => g.name === 'pumps') } } },
  { cmd: 'getGroup', p: { baseName: base }, reply: { p: {} } },
  {
    cmd: 'updateTagGroup',
    p: (v) => ({ baseName: base, groupId: v.group, GroupInst: { comment: 'every pump' } }),
    reply: { p: { GroupInst: { name: 'pumps', comment: 'every pump' } } },
    event: { type: 20, event: { p: { GroupInst: { comment: 'every pump' } } } },
  },
  {
    cmd: 'addTagRefs',
    p: (v) => ({ baseName: base, groupId: v.group, refInst: [{ seriesId: v.sid }] }),
    reply: { p: { TagsInst: (l) => l.length === 1 && isText(l[0].id) } },
    event: { type: 22 },
    save: (r, v) => { v.ref = r.p.TagsInst[0].id; },
  },
  { cmd: 'getTagRefs', p: (v) => ({ baseName: base, groupId: v.group }), reply: { p: { TagsInst: (l) => l.length === 1 } } },
  // One id that names nothing: nothing is removed.
  {
    cmd: 'removeTagRefs',
    p: (v) => ({ baseName: base, groupId: v.group, refInst: [{ id: v.ref }, { id: 'l0' }] }),
    reply: { code: 18000 },
  },
  {
    cmd: 'removeTagRefs',
    p: (v) => ({ baseName: base, groupId: v.group, refInst: [{ id: v.ref }] }),
    reply: { p: { TagsInst: (l) => l.length === 1 } },
    event: { type: 23 },
  },
  {
    cmd: 'removeGroup',
    p: (v) => ({ baseName: base, groupId: v.group }),
    reply: { p: { GroupInst: { name: 'pumps' } } },
    event: { type: 21 },
  },
  { cmd: 'removeTagGroup', p: (v) => ({ baseName: base, groupId: v.group }), reply: { code: 18005 } },

  // Users: none is shown with its password, digest, salt or token.
  {
    cmd: 'addUser',
    p: { login: 'Alice', password: 'pw', token: 'tok-alice', permission: {} },
    reply: { p: { UserInst: { login: 'alice', password: '', token: '', permission: { ip: '*', create_user: false } } } },
    event: { type: 6, event: { p: { UserInst: { login: 'alice', token: '' } } } },
  },
  { cmd: 'addUser', p: { login: 'ALICE', password: 'pw' }, reply: { code: 13001 } },
  { cmd: 'getUser', p: { login: 'ALICE' }, reply: { p: { UserInst: { login: 'alice', token: '', password: '' } } } },
  { cmd: 'getUserList', reply: { p: { UserList: { alice: { token: '' }, admin: { id: 0 } } } } },
  {
    cmd: 'updateUser',
    p: { login: 'alice', UserInst: { name: 'Alice A.', permission: { create_series: true } } },
    reply: { p: { UserInst: { name: 'Alice A.', permission: { create_series: true, ip: '*' } } } },
    event: { type: 8, event: { p: { UserInst: { name: 'Alice A.', token: '' } } } },
  },
  { cmd: 'updateUser', p: { login: 'admin', UserInst: { disabled: true } }, reply: { code: 13013 } },
  { cmd: 'removeUser', p: { login: 'alice' }, reply: { p: { login: 'alice' } }, event: { type: 7 } },
  { cmd: 'removeUser', p: { login: 'admin' }, reply: { code: 13004 } },

  // Tasks and schedules.
  {
    cmd: 'addTask',
    p: (v) => ({
      taskName: 'nightly', typ: 0,
      parameters: { baseName: base, backupName: 'b1', backupPath: v.root + '/backups', series: 'all' },
    }),
    reply: { p: { TaskInst: { name: 'nightly', id: (n) => typeof n === 'number' } } },
    event: { type: 11 },
    save: (r, v) => { v.task = r.p.TaskInst.id; },
  },
  { cmd: 'getTaskList', reply: { p: { TaskList: (l) => l.some((t) => t.name === 'nightly') } } },
  { cmd: 'getTask', p: (v) => ({ id: v.task }), reply: { p: { TaskInst: { name: 'nightly' } } } },
  {
    cmd: 'updateTask',
    p: (v) => ({ id: v.task, TaskInst: { comment: 'every night' } }),
    reply: { p: { TaskInst: { comment: 'every night' } } },
    event: { type: 13 },
  },
  { cmd: 'stateTask', p: (v) => ({ id: v.task, state: 7 }), reply: { code: (c) => c !== 0 } },
  {
    cmd: 'addSchedule',
    p: (v) => ({ name: 'at two', taskId: v.task, jobType: 1, startTime: 4102444800000, interval: '24h' }),
    reply: { p: { ScheduleInst: { name: 'at two', id: (n) => typeof n === 'number' } } },
    event: { type: 16 },
    save: (r, v) => { v.schedule = r.p.ScheduleInst.id; },
  },
  { cmd: 'getScheduleList', reply: { p: { ScheduleList: (l) => l.some((s) => s.name === 'at two') } } },
  { cmd: 'getSchedule', p: (v) => ({ id: v.schedule }), reply: { p: { ScheduleInst: { interval: '24h' } } } },
  {
    cmd: 'updateSchedule',
    p: (v) => ({ id: v.schedule, ScheduleInst: { comment: 'moved' } }),
    reply: { p: { ScheduleInst: { comment: 'moved' } } },
    event: { type: 18 },
  },
  { cmd: 'stateSchedule', p: (v) => ({ id: v.schedule, state: 0 }) },
  { cmd: 'removeSchedule', p: (v) => ({ id: v.schedule }), event: { type: 17 } },
  { cmd: 'removeTask', p: (v) => ({ id: v.task }), event: { type: 12 } },

  // Taking it all down again.
  { cmd: 'removeSeries', p: (v) => series(v), event: { type: 4 } },
  { cmd: 'disconnectBase', p: { baseName: base } },
  { cmd: 'removeBase', p: { baseName: base }, event: { type: 1 } },
  { cmd: 'getBase', p: { baseName: base }, reply: { code: (c) => c !== 0 } },
];
