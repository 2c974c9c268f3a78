# Names the functions in a lockwatch report (scripts/lockwatch/lockwatch.cpp): each report once,
# with the function that took each lock still held and the first frames of the call.
#   python3 scripts/lockwatch/symbolize.py REPORT BUILD_DIR
import re,sys,subprocess,bisect,os
cache={}
def syms(path):
    if path in cache: return cache[path]
    out=subprocess.run(['nm','-C','--defined-only','-n',path],capture_output=True,text=True).stdout
    addrs=[];names=[]
    for l in out.split('\n'):
        p=l.split(' ',2)
        if len(p)==3 and p[1] in 'tTwWiu':
            try: addrs.append(int(p[0],16)); names.append(p[2])
            except: pass
    cache[path]=(addrs,names); return cache[path]
def sym(loc):
    m=re.match(r'(\S+)\+0x([0-9a-f]+)',loc)
    if not m: return loc
    path,off=m.group(1),int(m.group(2),16)
    if not path.startswith('/'): path=os.path.join(sys.argv[2],path)
    if not os.path.exists(path): return loc
    a,n=syms(path)
    i=bisect.bisect_right(a,off)-1
    return (n[i][:160] if i>=0 else '?')
recs=open(sys.argv[1]).read().split('=== ')[1:]
seen={}
for r in recs:
    lines=r.split('\n')
    head=re.sub(r' from .*','',lines[0])
    held=[]
    for l in lines[1:]:
        m=re.match(r'\s+held (\w) \S+ taken at (\S+)',l)
        if m: held.append(m.group(1)+':'+sym(m.group(2)))
    at=[sym(m.group(1)) for l in lines[1:] for m in [re.match(r'\s+at (\S+)',l)] if m][:6]
    key=(tuple(held),head[:60])
    if key in seen: continue
    seen[key]=1
    print('===',head); 
    for h in held: print('   HELD',h)
    for x in at: print('   at',x)
