// Korvane's dashboard and log pages: plain JavaScript, no build step, nothing from the network
// but Korvane itself. Texts from the service (log lines, error texts) are shown as they come;
// everything is written with textContent, never as HTML.

const TEXTS = {
  en: {
    skip: 'Skip to content', 'nav.label': 'Pages', 'nav.dashboard': 'Dashboard', 'nav.logs': 'Logs',
    'terminals.title': 'Terminals',
    'terminals.maps': "Symbols are translated by the terminal's own map first, then by default.csv, then by the dashboard's symbol map below.",
    'terminals.empty': 'No terminal found yet. Start MetaTrader 5 with the Expert Advisor, or NinjaTrader 8 with the strategy.',
    'activity.title': 'Live activity', 'positions.title': 'Tracked positions', 'positions.empty': 'No open position tracked.',
    'trades.title': "Today's trade log", 'trades.empty': 'No trade event today.',
    'col.symbol': 'Symbol', 'col.side': 'Side', 'col.price': 'Price', 'col.terminals': 'Terminals', 'col.time': 'Time',
    'col.event': 'Event', 'col.source': 'Source', 'col.action': 'Action', 'col.lot': 'Lot', 'col.account': 'Account',
    'col.result': 'Result',
    'builder.title': 'Alert builder',
    'builder.hint': 'Fill in the form; paste the message into the TradingView alert and the address into its webhook field.',
    'builder.action': 'Action', 'builder.symbol': 'Symbol', 'builder.sl': 'Stop loss', 'builder.tp': 'Take profit',
    'builder.price': 'Price', 'builder.lot': "Lot (empty: each terminal's settings)", 'builder.id': 'Alert id (duplicate guard)',
    'builder.secret': 'Secret placeholder',
    'builder.secretHint': 'Replace it with your webhook secret in TradingView; Korvane never shows the stored one.',
    'builder.url': 'Webhook address:', 'builder.message': 'Alert message', 'builder.copy': 'Copy message',
    'builder.copyUrl': 'Copy address', 'builder.sample': 'Try with symbol', 'builder.preview': 'Dry run',
    'builder.count': '{n} characters: limit 4,000 in the alert message box, 40,960 from Pine alert()',
    'builder.tooLong': 'Too long for the alert message box (4,000 characters).',
    'builder.hasErrors': 'Fix the marked fields to copy the message.',
    'builder.copied': 'Copied.', 'builder.copyFailed': 'Copy failed: select the text and copy it by hand.',
    'builder.errSymbol': 'BUY and SELL need a symbol.', 'builder.errComma': 'A symbol cannot hold a comma or a control character.',
    'builder.errNumber': 'A number or a TradingView placeholder such as {{close}}.',
    'builder.errLot': 'A lot greater than 0 and at most 100, or empty.', 'builder.errId': 'At most 100 characters, no comma or control character.',
    'preview.none': 'No terminal is known: nothing would be sent.',
    'preview.paused': 'Trading is paused: this BUY or SELL would be refused.',
    'preview.send': 'would send', 'preview.skipped': 'skipped', 'preview.blocked': 'blocked', 'preview.error': 'error',
    'settings.title': 'Settings', 'settings.secret': 'Webhook secret', 'settings.saveSecret': 'Save secret',
    'settings.clearSecret': 'Remove secret', 'settings.session': 'TradingView session id',
    'settings.saveSession': 'Save session id', 'settings.pause': 'Pause new entries (BUY and SELL)',
    'settings.pauseHint': 'CLOSE, MODIFY and close-all still go through.',
    'settings.symbolMap': 'Dashboard symbol map (one TRADINGVIEW=BROKER per line)', 'settings.saveMap': 'Save symbol map',
    'settings.backup': 'Configuration backup (without secrets)', 'settings.export': 'Export',
    'settings.importFile': 'Configuration file to import', 'settings.import': 'Import',
    'settings.danger': 'Positions and service', 'settings.closeAll': 'Close all positions', 'settings.logout': 'Quit Korvane',
    'settings.secretSet': 'A secret is set (its value is never shown).', 'settings.secretUnset': 'No secret is set: only this computer may send webhooks.',
    'settings.sessionSet': 'A session id is stored (its value is never shown).', 'settings.sessionUnset': 'No session id is stored.',
    'settings.saved': 'Saved.', 'settings.imported': 'Configuration imported.', 'settings.chooseFile': 'Choose a file first.',
    'settings.importKept': 'Configuration imported; kept the current {names} (an import never sets them).',
    'secret.warning': 'No webhook secret is set: a web page or a program on this computer could place orders, and only this computer may send webhooks. Generate a secret and put it in your alerts.',
    'secret.generate': 'Generate secret', 'secret.new': 'New secret (shown only this once; the alert builder now carries it)',
    'secret.generated': 'New secret generated: copy it into your alerts now, it is not shown again.',
    'confirm.generate': 'Replace the webhook secret? Alerts carrying the old one will be refused.',
    'settings.emptySecret': 'Type a secret first.', 'settings.mapLine': 'Line {n}: write TRADINGVIEW=BROKER.',
    'settings.closed': 'Close-all sent: {n} terminal(s).', 'settings.bye': 'Korvane is quitting.',
    'confirm.cancel': 'Cancel', 'confirm.ok': 'Confirm',
    'confirm.closeAll': 'Close every position on every terminal?', 'confirm.closeOne': 'Close every position on {id}?',
    'confirm.clearSecret': 'Remove the webhook secret? Webhooks from other machines will be refused.',
    'confirm.logout': 'Quit Korvane and TradingView Desktop?',
    'st.version': 'Version {v}', 'st.update': 'Version {v}: {latest} available', 'st.webhook': 'Webhook {url}',
    'st.updateReady': 'Version {v}: {latest} ready — click to install now', 'st.mustUpdate': 'Version {v} is no longer supported: update',
    'confirm.install': 'Install the update now? Korvane restarts right after (refused while a signal is on its way).',
    'st.secret': 'secret set', 'st.noSecret': 'no secret', 'st.tvCdp': 'TradingView: capturing ({page})',
    'st.tvPoller': 'Paper Trading: connected', 'st.tvOff': 'TradingView: not connected', 'st.streamOn': 'Live: connected',
    'st.streamOff': 'Live: reconnecting…', 'st.paused': 'PAUSED: new entries refused', 'st.running': 'Trading active',
    'term.status': 'Status', 'term.account': 'Account', 'term.balance': 'Balance', 'term.equity': 'Equity', 'term.pnl': "Day's P&L",
    'term.enabled': 'Enabled', 'term.close': 'Close positions', 'term.settings': 'Settings',
    'term.settingsOf': 'Settings of account {login} (used for its orders)', 'term.settingsTerm': 'Settings of this terminal',
    'term.lotMode': 'Lot mode', 'term.fixed': 'Fixed lot', 'term.riskPercent': 'Risk percent', 'term.lotValue': 'Lot',
    'term.riskValue': 'Risk % per trade', 'term.multiplier': 'Multiplier', 'term.maxDaily': 'Max daily loss (0: none)',
    'term.propMax': 'Prop max total loss (0: none)', 'term.propInitial': 'Prop initial balance (0: inferred)',
    'term.propTarget': 'Prop target profit (0: none)', 'term.maxLot': 'Max lot per entry (empty: none)', 'term.map': 'Symbol map', 'term.contract': 'NT8 contracts',
    'term.normal': 'Normal', 'term.micro': 'Micro', 'term.save': 'Save settings',
    'term.noBlock': 'No block', 'term.blockDaily': 'Blocked: daily loss limit reached', 'term.blockTarget': 'Blocked: prop target reached',
    'term.blockDrawdown': 'Blocked: prop drawdown limit reached', 'term.disabled': 'Disabled: receives no signal',
    'term.errNumber': '{field}: a number of at least 0.', 'term.errLot': 'Lot: from 0.01 to 100.', 'term.errRisk': 'Risk %: above 0 and at most 100.',
    'term.errWhole': '{field}: a whole number.',
    'status.connected': '● connected', 'status.detected': '◐ detected', 'status.offline': '○ offline',
    'feed.signal': '{action} {symbol}', 'feed.tv': 'TradingView {symbol}', 'feed.noTerminal': 'no terminal',
    'feed.refused': 'Webhook refused ({status}): {reason}', 'feed.execution': 'Execution on {terminal}: {action} {symbol} {lot}',
    'feed.ok': 'ok', 'feed.failed': 'failed', 'feed.slow': 'over the 3 s TradingView limit', 'feed.ms': '{ms} ms',
    'feed.capture': 'TradingView capture active',
    'logs.title': 'Live log', 'logs.level': 'Level', 'logs.all': 'All', 'logs.search': 'Search', 'logs.pause': 'Pause',
    'logs.resume': 'Resume', 'logs.count': '{shown} of {total} lines', 'logs.paused': '{n} new while paused',
    on: 'On', off: 'Off',
  },
  pt: {
    skip: 'Ir para o conteúdo', 'nav.label': 'Páginas', 'nav.dashboard': 'Painel', 'nav.logs': 'Logs',
    'terminals.title': 'Terminais',
    'terminals.maps': 'Os símbolos são traduzidos primeiro pelo mapa do terminal, depois pelo default.csv e por fim pelo mapa de símbolos do painel, abaixo.',
    'terminals.empty': 'Nenhum terminal encontrado ainda. Inicie o MetaTrader 5 com o Expert Advisor, ou o NinjaTrader 8 com a estratégia.',
    'activity.title': 'Atividade ao vivo', 'positions.title': 'Posições acompanhadas', 'positions.empty': 'Nenhuma posição aberta acompanhada.',
    'trades.title': 'Registro de operações de hoje', 'trades.empty': 'Nenhum evento hoje.',
    'col.symbol': 'Símbolo', 'col.side': 'Lado', 'col.price': 'Preço', 'col.terminals': 'Terminais', 'col.time': 'Hora',
    'col.event': 'Evento', 'col.source': 'Origem', 'col.action': 'Ação', 'col.lot': 'Lote', 'col.account': 'Conta',
    'col.result': 'Resultado',
    'builder.title': 'Criador de alertas',
    'builder.hint': 'Preencha o formulário; cole a mensagem no alerta do TradingView e o endereço no campo de webhook.',
    'builder.action': 'Ação', 'builder.symbol': 'Símbolo', 'builder.sl': 'Stop loss', 'builder.tp': 'Take profit',
    'builder.price': 'Preço', 'builder.lot': 'Lote (vazio: configuração de cada terminal)', 'builder.id': 'Id do alerta (contra duplicados)',
    'builder.secret': 'Marcador do segredo',
    'builder.secretHint': 'Troque pelo seu segredo de webhook no TradingView; o Korvane nunca mostra o segredo guardado.',
    'builder.url': 'Endereço do webhook:', 'builder.message': 'Mensagem do alerta', 'builder.copy': 'Copiar mensagem',
    'builder.copyUrl': 'Copiar endereço', 'builder.sample': 'Testar com o símbolo', 'builder.preview': 'Simular',
    'builder.count': '{n} caracteres: limite de 4.000 na caixa de mensagem, 40.960 pelo alert() do Pine',
    'builder.tooLong': 'Longa demais para a caixa de mensagem do alerta (4.000 caracteres).',
    'builder.hasErrors': 'Corrija os campos marcados para copiar a mensagem.',
    'builder.copied': 'Copiado.', 'builder.copyFailed': 'Falha ao copiar: selecione o texto e copie à mão.',
    'builder.errSymbol': 'BUY e SELL precisam de um símbolo.', 'builder.errComma': 'Um símbolo não pode ter vírgula nem caractere de controle.',
    'builder.errNumber': 'Um número ou um marcador do TradingView como {{close}}.',
    'builder.errLot': 'Um lote maior que 0 e até 100, ou vazio.', 'builder.errId': 'No máximo 100 caracteres, sem vírgula nem caractere de controle.',
    'preview.none': 'Nenhum terminal conhecido: nada seria enviado.',
    'preview.paused': 'As operações estão pausadas: este BUY ou SELL seria recusado.',
    'preview.send': 'enviaria', 'preview.skipped': 'ignorado', 'preview.blocked': 'bloqueado', 'preview.error': 'erro',
    'settings.title': 'Configurações', 'settings.secret': 'Segredo do webhook', 'settings.saveSecret': 'Salvar segredo',
    'settings.clearSecret': 'Remover segredo', 'settings.session': 'Id de sessão do TradingView',
    'settings.saveSession': 'Salvar id de sessão', 'settings.pause': 'Pausar novas entradas (BUY e SELL)',
    'settings.pauseHint': 'CLOSE, MODIFY e fechar tudo continuam passando.',
    'settings.symbolMap': 'Mapa de símbolos do painel (um TRADINGVIEW=CORRETORA por linha)', 'settings.saveMap': 'Salvar mapa',
    'settings.backup': 'Cópia da configuração (sem segredos)', 'settings.export': 'Exportar',
    'settings.importFile': 'Arquivo de configuração a importar', 'settings.import': 'Importar',
    'settings.danger': 'Posições e serviço', 'settings.closeAll': 'Fechar todas as posições', 'settings.logout': 'Encerrar o Korvane',
    'settings.secretSet': 'Há um segredo definido (o valor nunca é mostrado).', 'settings.secretUnset': 'Nenhum segredo definido: só este computador pode enviar webhooks.',
    'settings.sessionSet': 'Há um id de sessão guardado (o valor nunca é mostrado).', 'settings.sessionUnset': 'Nenhum id de sessão guardado.',
    'settings.saved': 'Salvo.', 'settings.imported': 'Configuração importada.', 'settings.chooseFile': 'Escolha um arquivo primeiro.',
    'settings.importKept': 'Configuração importada; mantidos os atuais {names} (uma importação nunca os define).',
    'secret.warning': 'Nenhum segredo de webhook definido: uma página web ou um programa neste computador poderia enviar ordens, e só este computador pode enviar webhooks. Gere um segredo e coloque-o nos seus alertas.',
    'secret.generate': 'Gerar segredo', 'secret.new': 'Novo segredo (mostrado só esta vez; o construtor de alertas já o usa)',
    'secret.generated': 'Novo segredo gerado: copie-o agora para os seus alertas, ele não será mostrado de novo.',
    'confirm.generate': 'Substituir o segredo do webhook? Alertas com o segredo antigo serão recusados.',
    'settings.emptySecret': 'Digite um segredo primeiro.', 'settings.mapLine': 'Linha {n}: escreva TRADINGVIEW=CORRETORA.',
    'settings.closed': 'Fechar tudo enviado: {n} terminal(is).', 'settings.bye': 'O Korvane está encerrando.',
    'confirm.cancel': 'Cancelar', 'confirm.ok': 'Confirmar',
    'confirm.closeAll': 'Fechar todas as posições de todos os terminais?', 'confirm.closeOne': 'Fechar todas as posições de {id}?',
    'confirm.clearSecret': 'Remover o segredo do webhook? Webhooks de outras máquinas serão recusados.',
    'confirm.logout': 'Encerrar o Korvane e o TradingView Desktop?',
    'st.version': 'Versão {v}', 'st.update': 'Versão {v}: {latest} disponível',
    'st.updateReady': 'Versão {v}: {latest} pronta — clique para instalar agora', 'st.mustUpdate': 'Versão {v} não é mais suportada: atualize',
    'confirm.install': 'Instalar a atualização agora? O Korvane reinicia em seguida (recusado enquanto houver sinal a caminho).', 'st.webhook': 'Webhook {url}',
    'st.secret': 'com segredo', 'st.noSecret': 'sem segredo', 'st.tvCdp': 'TradingView: capturando ({page})',
    'st.tvPoller': 'Paper Trading: conectado', 'st.tvOff': 'TradingView: desconectado', 'st.streamOn': 'Ao vivo: conectado',
    'st.streamOff': 'Ao vivo: reconectando…', 'st.paused': 'PAUSADO: novas entradas recusadas', 'st.running': 'Operações ativas',
    'term.status': 'Estado', 'term.account': 'Conta', 'term.balance': 'Saldo', 'term.equity': 'Patrimônio', 'term.pnl': 'Resultado do dia',
    'term.enabled': 'Ativo', 'term.close': 'Fechar posições', 'term.settings': 'Configurações',
    'term.settingsOf': 'Configurações da conta {login} (usadas nas ordens dela)', 'term.settingsTerm': 'Configurações deste terminal',
    'term.lotMode': 'Modo de lote', 'term.fixed': 'Lote fixo', 'term.riskPercent': 'Percentual de risco', 'term.lotValue': 'Lote',
    'term.riskValue': 'Risco % por operação', 'term.multiplier': 'Multiplicador', 'term.maxDaily': 'Perda diária máxima (0: nenhuma)',
    'term.propMax': 'Perda total máxima da mesa (0: nenhuma)', 'term.propInitial': 'Saldo inicial da mesa (0: inferido)',
    'term.propTarget': 'Meta de lucro da mesa (0: nenhuma)', 'term.maxLot': 'Lote máximo por entrada (vazio: nenhum)', 'term.map': 'Mapa de símbolos', 'term.contract': 'Contratos NT8',
    'term.normal': 'Normal', 'term.micro': 'Micro', 'term.save': 'Salvar configurações',
    'term.noBlock': 'Sem bloqueio', 'term.blockDaily': 'Bloqueado: limite de perda diária atingido', 'term.blockTarget': 'Bloqueado: meta da mesa atingida',
    'term.blockDrawdown': 'Bloqueado: limite de perda da mesa atingido', 'term.disabled': 'Desativado: não recebe sinais',
    'term.errNumber': '{field}: um número a partir de 0.', 'term.errLot': 'Lote: de 0,01 a 100.', 'term.errRisk': 'Risco %: acima de 0 e até 100.',
    'term.errWhole': '{field}: um número inteiro.',
    'status.connected': '● conectado', 'status.detected': '◐ detectado', 'status.offline': '○ offline',
    'feed.signal': '{action} {symbol}', 'feed.tv': 'TradingView {symbol}', 'feed.noTerminal': 'nenhum terminal',
    'feed.refused': 'Webhook recusado ({status}): {reason}', 'feed.execution': 'Execução em {terminal}: {action} {symbol} {lot}',
    'feed.ok': 'ok', 'feed.failed': 'falhou', 'feed.slow': 'acima do limite de 3 s do TradingView', 'feed.ms': '{ms} ms',
    'feed.capture': 'Captura do TradingView ativa',
    'logs.title': 'Log ao vivo', 'logs.level': 'Nível', 'logs.all': 'Todos', 'logs.search': 'Buscar', 'logs.pause': 'Pausar',
    'logs.resume': 'Retomar', 'logs.count': '{shown} de {total} linhas', 'logs.paused': '{n} novas durante a pausa',
    on: 'Ligado', off: 'Desligado',
  },
};

export const LANG = (navigator.languages || [navigator.language || 'en'])
  .some((l) => String(l).toLowerCase().startsWith('pt')) ? 'pt' : 'en';

export function t(key, values = {}) {
  const text = TEXTS[LANG][key] ?? TEXTS.en[key] ?? key;
  return text.replace(/\{(\w+)\}/g, (m, name) => (name in values ? String(values[name]) : m));
}

const $ = (id) => document.getElementById(id);

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'text') node.textContent = value;
    else if (name === 'className') node.className = value;
    else if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? '' : value);
  }
  for (const child of children) if (child !== null && child !== undefined) node.append(child);
  return node;
}

function translatePage() {
  document.documentElement.lang = LANG === 'pt' ? 'pt-BR' : 'en';
  for (const node of document.querySelectorAll('[data-i18n]')) node.textContent = t(node.dataset.i18n);
  for (const node of document.querySelectorAll('[data-i18n-label]')) node.setAttribute('aria-label', t(node.dataset.i18nLabel));
}

// JSON requests to Korvane; answers { ok, status, body }.
// Every state-changing request carries X-Korvane-Request: a form on another site cannot send
// it, so Korvane refuses what lacks it.
export async function api(path, { method = 'GET', body, form } = {}) {
  const init = { method, headers: {} };
  if (method !== 'GET') init.headers['X-Korvane-Request'] = '1';
  if (form) init.body = form;
  else if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers['Content-Type'] = 'application/json';
  }
  const response = await fetch(path, init);
  let parsed = null;
  try { parsed = await response.json(); } catch { parsed = null; }
  return { ok: response.ok, status: response.status, body: parsed };
}

function errorText(answer) {
  const b = answer.body || {};
  return b.error || b.message || `HTTP ${answer.status}`;
}

function number(value, digits = 2) {
  const n = Number(value);
  if (!Number.isFinite(n)) return '—';
  return n.toLocaleString(LANG === 'pt' ? 'pt-BR' : 'en-US', { minimumFractionDigits: digits, maximumFractionDigits: digits });
}

function timeOf(ts) {
  const match = /T(\d\d:\d\d:\d\d)/.exec(String(ts || ''));
  return match ? match[1] : String(ts || '');
}

// The live stream: one EventSource, reopened by the browser after a drop.
function openStream(handlers, onState) {
  const source = new EventSource('/api/stream');
  source.addEventListener('open', () => onState(true));
  source.addEventListener('error', () => onState(false));
  for (const [name, handler] of Object.entries(handlers)) {
    source.addEventListener(name, (event) => {
      let data;
      try { data = JSON.parse(event.data); } catch { return; }
      handler(data);
    });
  }
  return source;
}

function setStreamState(connected) {
  const node = $('st-stream');
  if (!node) return;
  node.textContent = connected ? t('st.streamOn') : t('st.streamOff');
  node.dataset.state = connected ? 'ok' : 'warn';
}

function confirmAction(text) {
  const dialog = $('confirm');
  $('confirm-text').textContent = text;
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
    dialog.returnValue = 'cancel';
    dialog.showModal();
    $('confirm-ok').focus();
  });
}

function say(text, isError = false) {
  const node = $('s-message');
  node.textContent = text;
  node.dataset.state = isError ? 'error' : 'ok';
}

// ---------------------------------------------------------------- dashboard

const state = { config: null, maps: ['default.csv'], cards: new Map(), refreshTimer: null, streamOpened: false };

async function installUpdate() {
  if (!(await confirmAction(t('confirm.install')))) return;
  const answer = await api('/api/update/install', { method: 'POST', body: {} });
  say(answer.ok ? answer.body.message : errorText(answer), !answer.ok);
}

async function loadStatus() {
  const [version, tv] = await Promise.all([api('/api/version'), api('/api/tv_status')]);
  if (version.ok) {
    const v = version.body;
    // The service says whether a version is strictly newer; an older one is no update.
    const newer = v.update_available;
    const ready = v.update_ready && v.update_ready === v.latest;
    const chip = $('st-version');
    chip.textContent = ready ? t('st.updateReady', { v: v.version, latest: v.update_ready })
      : v.must_update ? t('st.mustUpdate', { v: v.version })
      : newer ? t('st.update', { v: v.version, latest: v.latest }) : t('st.version', { v: v.version });
    chip.dataset.state = newer || v.must_update ? 'warn' : '';
    chip.title = (v.update_log || []).join('\n');
    chip.onclick = ready ? installUpdate : null;
  }
  if (tv.ok) {
    const s = tv.body;
    const text = s.mode === 'cdp' ? t('st.tvCdp', { page: s.cdp_page || '' })
      : s.connected ? t('st.tvPoller') : t('st.tvOff');
    $('st-tv').textContent = s.error && !s.connected ? `${text} — ${s.error}` : text;
    $('st-tv').dataset.state = s.connected ? 'ok' : 'warn';
  }
}

function showConfig(cfg) {
  state.config = cfg;
  const url = `${location.origin}/webhook`;
  $('st-webhook').textContent = `${t('st.webhook', { url })} · ${cfg.webhook_secret_set ? t('st.secret') : t('st.noSecret')}`;
  $('st-webhook').dataset.state = cfg.webhook_secret_set ? 'ok' : 'warn';
  $('s-secret-state').textContent = cfg.webhook_secret_set ? t('settings.secretSet') : t('settings.secretUnset');
  $('secret-warning').hidden = cfg.webhook_secret_set === true;
  $('s-session-state').textContent = cfg.tv_session_id_set ? t('settings.sessionSet') : t('settings.sessionUnset');
  const paused = cfg.paused === true;
  $('st-paused').textContent = paused ? `‖ ${t('st.paused')}` : `▶ ${t('st.running')}`;
  $('st-paused').dataset.state = paused ? 'error' : 'ok';
  const pause = $('s-pause');
  pause.setAttribute('aria-checked', String(paused));
  pause.querySelector('.switch-text').textContent = paused ? t('on') : t('off');
  const map = $('s-symbols');
  if (document.activeElement !== map && !map.dataset.dirty) {
    map.value = Object.entries(cfg.symbol_map || {}).map(([k, v]) => `${k}=${v}`).join('\n');
  }
  $('b-url').textContent = url;
}

async function loadConfig() {
  const answer = await api('/api/config');
  if (answer.ok) showConfig(answer.body);
}

// Which limit blocks new entries, by the same rules as the lot sizer.
function blocks(entry, settings) {
  const info = entry.account_info || {};
  const found = [];
  if (settings.enabled === false) found.push(t('term.disabled'));
  const maxDaily = Number(settings.max_daily_loss) || 0;
  if (maxDaily > 0) {
    const pnl = Number(info.daily_pnl_today);
    const loss = Number.isFinite(pnl) && 'daily_pnl_today' in info ? (pnl < 0 ? -pnl : 0) : Math.abs(Number(settings.daily_loss_today) || 0);
    if (loss >= maxDaily) found.push(`${t('term.blockDaily')} (${number(loss)} / ${number(maxDaily)})`);
  }
  const maxTotal = Number(settings.prop_max_total_loss) || 0;
  const equity = Number(info.equity) || 0;
  if (maxTotal > 0 && equity > 0) {
    const initial = Number(settings.prop_initial_balance) || 0;
    const target = Number(settings.prop_target_profit) || 0;
    if (initial > 0 && target > 0 && equity >= initial + target) found.push(t('term.blockTarget'));
    if (initial > 0 && initial - equity >= maxTotal) found.push(`${t('term.blockDrawdown')} (${number(initial - equity)} / ${number(maxTotal)})`);
  }
  return found;
}

function settingsTarget(entry) {
  const login = entry.account_info && entry.account_info.account_login;
  const loginText = login === undefined || login === null || login === 0 ? '' : String(login);
  if (loginText && entry.account_config && Object.keys(entry.account_config).length) {
    return { section: 'accounts', key: loginText, settings: entry.account_config };
  }
  return { section: 'terminals', key: entry.id, settings: entry.config || {} };
}

function field(id, label, input, errorId) {
  input.id = id;
  if (errorId) input.setAttribute('aria-describedby', errorId);
  return [el('label', { for: id, text: label }), input];
}

function buildSettingsForm(entry, card) {
  const nt8 = entry.id.startsWith('nt8_');
  const safeId = entry.id.replace(/[^A-Za-z0-9_-]/g, '_');
  const p = `set-${safeId}`;
  const errId = `${p}-err`;
  const lotMode = el('select', { name: 'lot_mode' },
    el('option', { value: 'fixed', text: t('term.fixed') }), el('option', { value: 'risk_percent', text: t('term.riskPercent') }));
  const numberInput = (name, step = 'any') => el('input', { name, type: 'number', step, min: '0', inputmode: 'decimal' });
  const mapSelect = el('select', { name: 'symbol_map_file' });
  const contract = el('select', { name: 'nt8_contract_mode' },
    el('option', { value: 'normal', text: t('term.normal') }), el('option', { value: 'micro', text: t('term.micro') }));
  const lotLabel = el('label', { for: `${p}-lot_value`, text: t('term.lotValue') });
  const form = el('form', { className: 'form-grid', novalidate: true },
    ...field(`${p}-lot_mode`, t('term.lotMode'), lotMode),
    lotLabel, Object.assign(numberInput('lot_value'), { id: `${p}-lot_value` }),
    ...field(`${p}-multiplier`, t('term.multiplier'), numberInput('multiplier')),
    ...field(`${p}-max_daily_loss`, t('term.maxDaily'), numberInput('max_daily_loss')),
    ...field(`${p}-prop_max_total_loss`, t('term.propMax'), numberInput('prop_max_total_loss')),
    ...field(`${p}-prop_initial_balance`, t('term.propInitial'), numberInput('prop_initial_balance')),
    ...field(`${p}-prop_target_profit`, t('term.propTarget'), numberInput('prop_target_profit')),
    ...field(`${p}-max_lot`, t('term.maxLot'), numberInput('max_lot')),
    ...field(`${p}-symbol_map_file`, t('term.map'), mapSelect),
    ...(nt8 ? field(`${p}-nt8_contract_mode`, t('term.contract'), contract) : []),
  );
  const error = el('p', { id: errId, className: 'field-error', role: 'alert' });
  const save = el('button', { type: 'submit', text: t('term.save') });
  form.append(el('div', { className: 'actions span' }, save), error);
  const syncLotLabel = () => { lotLabel.textContent = lotMode.value === 'risk_percent' ? t('term.riskValue') : t('term.lotValue'); };
  lotMode.addEventListener('change', syncLotLabel);
  form.addEventListener('input', () => { form.dataset.dirty = '1'; });
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const values = {};
    const problems = [];
    values.lot_mode = lotMode.value;
    for (const name of ['lot_value', 'multiplier', 'max_daily_loss', 'prop_max_total_loss', 'prop_initial_balance', 'prop_target_profit']) {
      const input = form.elements[name];
      const text = input.value.trim().replace(',', '.');
      const label = form.querySelector(`label[for="${input.id}"]`).textContent;
      const value = Number(text);
      input.removeAttribute('aria-invalid');
      if (text === '' || !Number.isFinite(value) || value < 0) {
        problems.push(t('term.errNumber', { field: label }));
        input.setAttribute('aria-invalid', 'true');
        continue;
      }
      values[name] = value;
    }
    // The lot ceiling is optional: emptied, a stored one becomes null (no ceiling); a record
    // that never had one gains nothing.
    const maxLot = form.elements.max_lot;
    const maxLotText = maxLot.value.trim().replace(',', '.');
    maxLot.removeAttribute('aria-invalid');
    if (maxLotText === '') {
      if (settingsTarget(card.entry).settings.max_lot != null) values.max_lot = null;
    } else if (!Number.isFinite(Number(maxLotText)) || Number(maxLotText) <= 0) {
      problems.push(t('term.errNumber', { field: form.querySelector(`label[for="${maxLot.id}"]`).textContent }));
      maxLot.setAttribute('aria-invalid', 'true');
    } else values.max_lot = Number(maxLotText);
    if (!problems.length) {
      if (values.lot_mode === 'fixed' && (values.lot_value < 0.01 || values.lot_value > 100)) problems.push(t('term.errLot'));
      if (values.lot_mode === 'risk_percent' && (values.lot_value <= 0 || values.lot_value > 100)) problems.push(t('term.errRisk'));
    }
    error.textContent = problems.join(' ');
    if (problems.length) return;
    values.symbol_map_file = mapSelect.value;
    if (nt8) values.nt8_contract_mode = contract.value;
    const target = settingsTarget(card.entry);
    const answer = await api('/api/config', { method: 'POST', body: { [target.section]: { [target.key]: values } } });
    if (!answer.ok) { error.textContent = errorText(answer); return; }
    delete form.dataset.dirty;
    error.textContent = t('settings.saved');
    scheduleRefresh(0);
  });
  card.form = form;
  card.fill = () => {
    if (form.dataset.dirty || form.contains(document.activeElement)) return;
    const s = settingsTarget(card.entry).settings;
    lotMode.value = s.lot_mode === 'risk_percent' ? 'risk_percent' : 'fixed';
    for (const name of ['lot_value', 'multiplier', 'max_daily_loss', 'prop_max_total_loss', 'prop_initial_balance', 'prop_target_profit']) {
      form.elements[name].value = s[name] ?? '';
    }
    form.elements.max_lot.value = s.max_lot ?? '';
    mapSelect.replaceChildren(...[...new Set([...state.maps, s.symbol_map_file || 'default.csv'])]
      .map((name) => el('option', { value: name, text: name })));
    mapSelect.value = s.symbol_map_file || 'default.csv';
    contract.value = s.nt8_contract_mode === 'micro' ? 'micro' : 'normal';
    syncLotLabel();
  };
  return form;
}

function makeCard(entry) {
  const nt8 = entry.id.startsWith('nt8_');
  const card = { entry };
  const safeId = entry.id.replace(/[^A-Za-z0-9_-]/g, '_');
  const title = el('h3', { id: `t-${safeId}` });
  const facts = el('dl', { className: 'facts' });
  const blockList = el('ul', { className: 'blocks' });
  const enabled = el('input', { type: 'checkbox', id: `en-${safeId}` });
  enabled.addEventListener('change', async () => {
    const target = settingsTarget(card.entry);
    const answer = await api('/api/config', { method: 'POST', body: { [target.section]: { [target.key]: { enabled: enabled.checked } } } });
    if (!answer.ok) { say(errorText(answer), true); enabled.checked = !enabled.checked; }
    scheduleRefresh(0);
  });
  const close = el('button', { type: 'button', className: 'danger-button', text: t('term.close') });
  close.addEventListener('click', async () => {
    if (!(await confirmAction(t('confirm.closeOne', { id: card.entry.id })))) return;
    const answer = await api(`/api/close_all/${encodeURIComponent(card.entry.id)}`, { method: 'POST' });
    say(answer.ok ? t('settings.closed', { n: answer.body.results.length }) : errorText(answer), !answer.ok);
  });
  const settingsHeading = el('p', { className: 'hint' });
  const details = el('details', {}, el('summary', { text: t('term.settings') }), settingsHeading);
  details.append(buildSettingsForm(entry, card));
  card.node = el('article', { className: `card ${nt8 ? 'nt8' : 'mt5'}`, 'aria-labelledby': title.id, 'data-terminal': entry.id },
    title, facts, blockList,
    el('div', { className: 'actions' }, el('label', { for: enabled.id, className: 'check' }, enabled, ' ', t('term.enabled')), close),
    details);
  card.update = () => {
    const e = card.entry;
    const info = e.account_info || {};
    const status = String(e.status || 'offline');
    title.textContent = `${nt8 ? 'NinjaTrader 8' : 'MetaTrader 5'} · ${e.id}`;
    const rows = [
      [t('term.status'), t(`status.${status}`) === `status.${status}` ? status : t(`status.${status}`)],
      [t('term.account'), [info.account_login, info.account_server].filter((x) => x !== undefined && x !== '').join(' · ') || '—'],
      [t('term.balance'), number(info.balance)],
      [t('term.equity'), number(info.equity)],
      [t('term.pnl'), 'daily_pnl_today' in info ? number(info.daily_pnl_today) : '—'],
    ];
    facts.replaceChildren(...rows.flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { text: v })]));
    facts.dataset.status = status;
    const target = settingsTarget(e);
    const found = blocks(e, target.settings);
    blockList.replaceChildren(...(found.length ? found : [t('term.noBlock')]).map((text) =>
      el('li', { text: found.length ? `✖ ${text}` : `✓ ${text}`, className: found.length ? 'block' : 'clear' })));
    if (document.activeElement !== enabled) enabled.checked = target.settings.enabled !== false;
    settingsHeading.textContent = target.section === 'accounts' ? t('term.settingsOf', { login: target.key }) : t('term.settingsTerm');
    card.fill();
  };
  return card;
}

function showTerminals(entries) {
  const box = $('terminals');
  $('terminals-empty').hidden = entries.length > 0;
  const seen = new Set();
  for (const entry of entries) {
    seen.add(entry.id);
    let card = state.cards.get(entry.id);
    if (!card) {
      card = makeCard(entry);
      state.cards.set(entry.id, card);
      box.append(card.node);
    }
    card.entry = entry;
    card.update();
  }
  for (const [id, card] of state.cards) {
    if (!seen.has(id)) { card.node.remove(); state.cards.delete(id); }
  }
  box.dataset.count = String(entries.length);
}

async function loadTerminals() {
  const answer = await api('/api/terminals');
  if (answer.ok) showTerminals(answer.body);
}

function table(id, emptyId, rows) {
  const tbody = $(id).querySelector('tbody');
  tbody.replaceChildren(...rows.map((cells) => el('tr', {}, ...cells.map((c) => el('td', { text: c })))));
  $(id).hidden = rows.length === 0;
  $(emptyId).hidden = rows.length > 0;
}

async function loadTrades() {
  const answer = await api('/api/trade_logs?limit=50');
  if (!answer.ok) return;
  const rows = answer.body.slice().reverse().map((e) => [
    timeOf(e.ts), e.event || '', e.source || '', e.action || '', e.symbol || '',
    e.lot === undefined ? '' : String(e.lot), e.account === undefined ? '' : String(e.account),
    e.success === undefined ? '' : (e.success ? `✓ ${t('feed.ok')}` : `✗ ${t('feed.failed')}${e.error ? ` (${e.error})` : ''}`),
  ]);
  table('trades', 'trades-empty', rows);
}

async function loadPositions() {
  const answer = await api('/api/positions');
  if (!answer.ok) return;
  const rows = Object.entries(answer.body).map(([symbol, p]) => [
    symbol, p.side || '', String(p.sl ?? ''), String(p.tp ?? ''), String(p.entry_price ?? p.price ?? ''),
    (p.terminals || []).join(', '),
  ]);
  table('positions', 'positions-empty', rows);
}

function scheduleRefresh(delay = 300) {
  clearTimeout(state.refreshTimer);
  state.refreshTimer = setTimeout(() => {
    loadTerminals(); loadTrades(); loadPositions(); loadConfig();
  }, delay);
}

function addActivity(node) {
  const feed = $('activity');
  feed.prepend(node);
  while (feed.children.length > 100) feed.lastElementChild.remove();
}

function signalItem(data) {
  const results = Array.isArray(data.results) ? data.results : [];
  const timing = data.dispatch_ms || {};
  const list = el('ul', {}, ...results.map((r) => {
    const ms = timing[r.terminal];
    const slow = typeof ms === 'number' && ms >= 3000;
    const outcome = r.status === 'dispatched' ? `✓ ${r.status}` : `✗ ${r.status}`;
    const detail = r.reason ? ` (${r.reason})` : r.lot !== undefined ? ` · lot ${r.lot}` : '';
    const time = typeof ms === 'number' ? ` · ${t('feed.ms', { ms: ms.toFixed(1) })}${slow ? ` ⚠ ${t('feed.slow')}` : ''}` : '';
    return el('li', { text: `${r.terminal}: ${outcome}${detail}${time}`, className: slow ? 'slow' : '' });
  }));
  if (!results.length) list.append(el('li', { text: t('feed.noTerminal') }));
  const source = data.source ? ` · ${data.source}` : '';
  return el('li', { className: 'item signal' },
    el('span', { className: 'when', text: timeOf(data.ts || new Date().toISOString()) }), ' ',
    el('strong', { text: t('feed.signal', { action: data.action || '', symbol: data.symbol || '' }) }),
    el('span', { className: 'muted', text: ` (${t('feed.tv', { symbol: data.tv_symbol || '' })}${source})` }), list);
}

function startDashboard() {
  $('st-stream').textContent = t('st.streamOff');
  openStream({
    signal: (data) => { addActivity(signalItem(data)); scheduleRefresh(); },
    webhook_refused: (data) => addActivity(el('li', { className: 'item refused' },
      el('span', { className: 'when', text: timeOf(data.ts) }), ' ',
      el('strong', { text: `✖ ${t('feed.refused', { status: data.status, reason: data.reason })}` }))),
    execution: (data) => {
      addActivity(el('li', { className: 'item execution' },
        el('span', { className: 'when', text: timeOf(data.ts) }), ' ',
        el('strong', { text: `${data.success ? '✓' : '✗'} ${t('feed.execution', { terminal: data.terminal, action: data.action || '', symbol: data.symbol || '', lot: data.lot ?? '' })}` }),
        el('span', { className: 'muted', text: data.message ? ` — ${data.message}` : '' })));
      scheduleRefresh();
    },
    cdp_status: () => { addActivity(el('li', { className: 'item', text: `📡 ${t('feed.capture')}` })); loadStatus(); },
  }, (connected) => {
    setStreamState(connected);
    // After a reconnection, catch up on what the stream missed; the first opening has nothing
    // to catch up on.
    if (connected && state.streamOpened) scheduleRefresh(0);
    if (connected) state.streamOpened = true;
  });

  wireBuilder();
  wireSettings();
  loadConfig().then(() => { updateBuilder(); });
  api('/api/symbol_maps').then((answer) => {
    if (!answer.ok) return;
    state.maps = answer.body;
    for (const card of state.cards.values()) card.fill();
  });
  loadTerminals(); loadTrades(); loadPositions(); loadStatus();
  setInterval(loadTerminals, 3000);
  setInterval(loadStatus, 5000);
}

// ---------------------------------------------------------------- alert builder

const PLACEHOLDER = /^\{\{[^{}]+\}\}$/;
const UNSAFE = /[,\u0000-\u001f\u007f]/;

function builderValues() {
  const form = $('builder');
  const get = (name) => form.elements[name].value.trim();
  const errors = {};
  const message = { action: form.elements.action.value };
  const symbol = get('symbol');
  if (!symbol && (message.action === 'BUY' || message.action === 'SELL')) errors.symbol = t('builder.errSymbol');
  else if (UNSAFE.test(symbol)) errors.symbol = t('builder.errComma');
  if (symbol) message.symbol = symbol;
  for (const name of ['sl', 'tp', 'price']) {
    const value = get(name);
    if (!value) continue;
    if (PLACEHOLDER.test(value)) message[name] = value;
    else if (Number.isFinite(Number(value.replace(',', '.')))) message[name] = Number(value.replace(',', '.'));
    else errors[name] = t('builder.errNumber');
  }
  const lot = get('lot');
  if (lot) {
    const n = Number(lot.replace(',', '.'));
    if (!Number.isFinite(n) || n <= 0 || n > 100) errors.lot = t('builder.errLot');
    else message.lot = n;
  }
  const id = get('id');
  if (id) {
    if (id.length > 100 || UNSAFE.test(id)) errors.id = t('builder.errId');
    else message.id = id;
  }
  message.secret = get('secret') || 'YOUR_WEBHOOK_SECRET';
  return { message, errors };
}

function updateBuilder() {
  const { message, errors } = builderValues();
  const text = JSON.stringify(message, null, 2);
  $('b-message').value = text;
  for (const name of ['symbol', 'sl', 'tp', 'price', 'lot', 'id']) {
    const input = $(`b-${name}`);
    const problem = errors[name] || '';
    $(`b-${name}-err`).textContent = problem;
    if (problem) input.setAttribute('aria-invalid', 'true'); else input.removeAttribute('aria-invalid');
  }
  const length = text.length;
  const tooLong = length > 4000;
  const hasErrors = Object.keys(errors).length > 0;
  let note = t('builder.count', { n: length.toLocaleString(LANG === 'pt' ? 'pt-BR' : 'en-US') });
  if (tooLong) note += ` — ${t('builder.tooLong')}`;
  if (hasErrors) note += ` — ${t('builder.hasErrors')}`;
  $('b-count').textContent = note;
  $('b-count').dataset.state = tooLong || hasErrors ? 'error' : 'ok';
  $('b-copy').disabled = tooLong || hasErrors;
  $('b-preview').disabled = hasErrors;
}

async function copyText(text, button) {
  try {
    await navigator.clipboard.writeText(text);
    button.dataset.note = t('builder.copied');
  } catch {
    button.dataset.note = t('builder.copyFailed');
  }
  $('b-count').textContent = `${button.dataset.note} ${$('b-count').textContent}`.slice(0, 300);
}

async function runPreview() {
  const { message, errors } = builderValues();
  if (Object.keys(errors).length) return;
  const sample = $('b-sample').value.trim() || 'EURUSD';
  // Placeholders take sample values: the ticker the chosen symbol, the others nothing.
  const body = JSON.parse(JSON.stringify(message), (key, value) => {
    if (typeof value !== 'string' || key === 'action') return value;
    return value.replace(/\{\{ticker\}\}/g, sample).replace(/\{\{[^{}]+\}\}/g, '');
  });
  delete body.secret;
  const answer = await api('/api/preview', { method: 'POST', body });
  const out = $('b-preview-out');
  if (!answer.ok) { out.replaceChildren(el('p', { className: 'field-error', text: errorText(answer) })); return; }
  const terminals = answer.body.terminals || [];
  const parts = [];
  if (answer.body.paused) parts.push(el('p', { className: 'warn', text: `‖ ${t('preview.paused')}` }));
  if (!terminals.length) parts.push(el('p', { text: t('preview.none') }));
  for (const item of terminals) {
    const label = t(`preview.${item.status}`) === `preview.${item.status}` ? item.status : t(`preview.${item.status}`);
    const head = `${item.terminal} (${item.kind}): ${label}${item.reason ? ` — ${item.reason}` : ''}` +
      (item.status === 'send' ? ` · ${item.symbol} · lot ${item.lot}` : '');
    const block = el('div', { className: 'preview' }, el('p', { text: head }));
    if (item.text) block.append(el('pre', { text: item.text }));
    parts.push(block);
  }
  out.replaceChildren(...parts);
}

function wireBuilder() {
  $('builder').addEventListener('input', updateBuilder);
  $('builder').addEventListener('change', updateBuilder);
  $('b-copy').addEventListener('click', (e) => copyText($('b-message').value, e.currentTarget));
  $('b-copy-url').addEventListener('click', (e) => copyText($('b-url').textContent, e.currentTarget));
  $('b-preview').addEventListener('click', runPreview);
  updateBuilder();
}

// ---------------------------------------------------------------- settings

function wireSettings() {
  $('f-secret').addEventListener('submit', async (event) => {
    event.preventDefault();
    const input = $('s-secret');
    if (!input.value) { say(t('settings.emptySecret'), true); return; }
    const answer = await api('/api/config', { method: 'POST', body: { webhook_secret: input.value } });
    input.value = '';
    say(answer.ok ? t('settings.saved') : errorText(answer), !answer.ok);
    loadConfig();
  });
  $('s-secret-clear').addEventListener('click', async () => {
    if (!(await confirmAction(t('confirm.clearSecret')))) return;
    const answer = await api('/api/config', { method: 'POST', body: { webhook_secret: '' } });
    say(answer.ok ? t('settings.saved') : errorText(answer), !answer.ok);
    loadConfig();
  });
  const generate = async () => {
    if (state.config && state.config.webhook_secret_set && !(await confirmAction(t('confirm.generate')))) return;
    const answer = await api('/api/webhook_secret/generate', { method: 'POST' });
    if (!answer.ok) { say(errorText(answer), true); return; }
    // Shown this once: the answer is the only place the secret ever leaves Korvane.
    $('s-secret-value').value = answer.body.secret;
    $('s-secret-new').hidden = false;
    $('b-secret').value = answer.body.secret;
    updateBuilder();
    say(t('secret.generated'), false);
    loadConfig();
  };
  $('s-secret-generate').addEventListener('click', generate);
  $('secret-generate').addEventListener('click', generate);
  $('f-session').addEventListener('submit', async (event) => {
    event.preventDefault();
    const input = $('s-session');
    const answer = await api('/api/session', { method: 'POST', body: { session_id: input.value } });
    input.value = '';
    say(answer.ok ? t('settings.saved') : errorText(answer), !answer.ok);
    loadConfig(); loadStatus();
  });
  $('s-pause').addEventListener('click', async () => {
    const paused = $('s-pause').getAttribute('aria-checked') !== 'true';
    const answer = await api('/api/pause', { method: 'POST', body: { paused } });
    if (!answer.ok) say(errorText(answer), true);
    loadConfig();
  });
  $('s-symbols').addEventListener('input', () => { $('s-symbols').dataset.dirty = '1'; });
  $('f-symbols').addEventListener('submit', async (event) => {
    event.preventDefault();
    const map = {};
    const lines = $('s-symbols').value.split('\n');
    for (let i = 0; i < lines.length; i += 1) {
      const line = lines[i].trim();
      if (!line) continue;
      const [tv, broker, extra] = line.split('=');
      if (extra !== undefined || !tv || !tv.trim() || !broker || !broker.trim() || UNSAFE.test(line)) {
        $('s-symbols-err').textContent = t('settings.mapLine', { n: i + 1 });
        $('s-symbols').setAttribute('aria-invalid', 'true');
        return;
      }
      map[tv.trim().toUpperCase()] = broker.trim();
    }
    $('s-symbols-err').textContent = '';
    $('s-symbols').removeAttribute('aria-invalid');
    const answer = await api('/api/config', { method: 'POST', body: { symbol_map: map } });
    delete $('s-symbols').dataset.dirty;
    say(answer.ok ? t('settings.saved') : errorText(answer), !answer.ok);
    loadConfig();
  });
  $('s-import').addEventListener('click', async () => {
    const file = $('s-import-file').files[0];
    if (!file) { say(t('settings.chooseFile'), true); return; }
    const form = new FormData();
    form.append('file', file);
    const answer = await api('/api/config/import', { method: 'POST', form });
    const kept = answer.ok && Array.isArray(answer.body.ignored) ? answer.body.ignored : [];
    say(!answer.ok ? errorText(answer)
      : kept.length ? t('settings.importKept', { names: kept.join(', ') }) : t('settings.imported'), !answer.ok);
    if (answer.ok) scheduleRefresh(0);
  });
  $('s-close-all').addEventListener('click', async () => {
    if (!(await confirmAction(t('confirm.closeAll')))) return;
    const answer = await api('/api/close_all', { method: 'POST' });
    say(answer.ok ? t('settings.closed', { n: answer.body.results.length }) : errorText(answer), !answer.ok);
    scheduleRefresh(0);
  });
  $('s-logout').addEventListener('click', async () => {
    if (!(await confirmAction(t('confirm.logout')))) return;
    const answer = await api('/api/logout', { method: 'POST' });
    say(answer.ok ? t('settings.bye') : errorText(answer), !answer.ok);
  });
}

// ---------------------------------------------------------------- logs page

const LEVELS = { DEBUG: 10, INFO: 20, WARNING: 30, ERROR: 40, CRITICAL: 50 };
const logState = { entries: [], paused: false, missed: 0 };

function logVisible(entry) {
  const min = LEVELS[$('l-level').value] || 0;
  const needle = $('l-search').value.trim().toLowerCase();
  return (LEVELS[entry.level] || 20) >= min && (!needle || String(entry.msg).toLowerCase().includes(needle));
}

function logLine(entry) {
  return el('li', { className: `line level-${String(entry.level).toLowerCase()}`, text: entry.msg });
}

function renderLog() {
  const shown = logState.entries.filter(logVisible);
  $('log').replaceChildren(...shown.slice(-1000).map(logLine));
  updateLogCount(shown.length);
  window.scrollTo(0, document.body.scrollHeight);
}

function updateLogCount(shown) {
  let text = t('logs.count', { shown, total: logState.entries.length });
  if (logState.paused && logState.missed) text += ` · ${t('logs.paused', { n: logState.missed })}`;
  $('l-count').textContent = text;
}

function addLogEntry(entry) {
  logState.entries.push(entry);
  if (logState.entries.length > 2000) logState.entries.shift();
  if (logState.paused) { logState.missed += 1; updateLogCount($('log').children.length); return; }
  if (logVisible(entry)) {
    const list = $('log');
    list.append(logLine(entry));
    while (list.children.length > 1000) list.firstElementChild.remove();
    window.scrollTo(0, document.body.scrollHeight);
  }
  updateLogCount($('log').children.length);
}

async function startLogs() {
  $('st-stream').textContent = t('st.streamOff');
  $('l-level').addEventListener('change', renderLog);
  $('l-search').addEventListener('input', renderLog);
  $('l-pause').addEventListener('click', () => {
    logState.paused = !logState.paused;
    $('l-pause').setAttribute('aria-pressed', String(logState.paused));
    $('l-pause').textContent = logState.paused ? t('logs.resume') : t('logs.pause');
    if (!logState.paused) { logState.missed = 0; renderLog(); }
  });
  const answer = await api('/api/logs');
  if (answer.ok) logState.entries = answer.body.slice(-2000);
  renderLog();
  openStream({ log: addLogEntry }, setStreamState);
}

// ---------------------------------------------------------------- start

translatePage();
if (document.body.dataset.page === 'logs') startLogs(); else startDashboard();
